// What tavisk-call does with a peer's reply. The input is a frame body.
// - Printing: WritePrettyJson takes any text without harm and its pieces
//   make up PrettyJson; for a valid JSON value the indented text is valid
//   JSON and compacts to the compact form of the input.
// - Checks: for a body that decodes, ReplyProblem passes exactly the
//   "reply" and "err" envelopes that carry the request's id, and its text
//   holds no raw control character of the peer's.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/pretty_json.h"
#include "client/reply_check.h"
#include "common/json.h"
#include "fuzz_check.h"
#include "ipc/frame.h"

namespace json = tavisk::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  std::string pieces;
  tavisk::client::WritePrettyJson(body, [&pieces](std::string_view p) { pieces.append(p); });
  const std::string pretty = tavisk::client::PrettyJson(body);
  FUZZ_CHECK(pieces == pretty);
  std::string compact;
  if (!json::AppendCompact(&compact, body)) {
    FUZZ_CHECK(json::ParseOne(pretty).ok());
    std::string again;
    FUZZ_CHECK(!json::AppendCompact(&again, pretty));
    FUZZ_CHECK(again == compact);
    // Indenting is stable: the indented text indents to itself.
    FUZZ_CHECK(tavisk::client::PrettyJson(pretty) == pretty);
  }

  auto env = tavisk::ipc::UnmarshalEnvelope(body);
  if (!env.ok()) return 0;
  // Ids as tavisk-call makes them; the reply's own id half of the time.
  const std::string want = (size % 2 == 0) ? env->ReqID : "call-4242-0badcafe-1";
  const std::string problem = tavisk::client::ReplyProblem(*env, want);
  const bool acceptable = (env->Type == "reply" || env->Type == "err") && env->ReqID == want;
  FUZZ_CHECK(problem.empty() == acceptable);
  // Only the peer's texts need quoting; an id of the reply's own may hold
  // anything, so look only when the wanted id is one of ours.
  if (want != env->ReqID) {
    for (unsigned char c : problem) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
  }
  if (acceptable && env->Type == "reply" && !env->Payload.empty()) {
    // What is printed: the payload as it stands in the body, valid JSON.
    FUZZ_CHECK(json::ParseOne(env->Payload).ok());
  }
  return 0;
}
