// tavisk-call's checks on a reply envelope, apart from the connection so
// that they can be tested and fuzzed on their own. Header-only, like call.h.
#pragma once

#include <string>
#include <string_view>

#include "common/text.h"
#include "ipc/frame.h"

namespace tavisk::client {

// What is wrong with `env`, read in answer to the request `want_id`: a type
// other than "reply" or "err", or another request id. The peer's texts are
// quoted, since they may hold anything. Empty when the reply is acceptable.
inline std::string ReplyProblem(const ipc::Envelope& env, std::string_view want_id) {
  if (env.Type != ipc::kTypeReply && env.Type != ipc::kTypeErr) {
    return "unexpected envelope of type " + Quote(env.Type) + " in answer to request " + std::string(want_id) +
           " (want \"reply\" or \"err\")";
  }
  if (env.ReqID != want_id) return "reply carries request id " + Quote(env.ReqID) + ", want " + Quote(want_id);
  return std::string();
}

}  // namespace tavisk::client
