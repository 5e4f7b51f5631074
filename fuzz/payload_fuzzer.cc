// Call decoding of both kinds on arbitrary payload bytes. A curated call is
// stringParams with "stdin" moved to Stdin, keeping only "path" for a
// template that names it alone and every member with ParamsAsFlags; a
// pass-through call never has Params; both then build an argument vector
// without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/argv.h"
#include "fuzz_check.h"
#include "host/methods.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  static const tavisk::Spec curated{.Args = {"tavisk", "scan", "${path}"}};
  static const tavisk::Spec flags{.Args = {"tavisk", "scan", "${path}"}, .ParamsAsFlags = true};
  static const tavisk::Spec passthrough{.Passthrough = true};

  auto params = tavisk::stringParams(payload);
  auto call = tavisk::decodeCall(curated, payload);
  auto fcall = tavisk::decodeCall(flags, payload);
  FUZZ_CHECK(params.ok() == call.ok() && params.ok() == fcall.ok());
  if (call.ok()) {
    FUZZ_CHECK(call->Params.has_value() && call->Args.empty());
    tavisk::ParamMap expect = *params;
    std::string stdin_text;
    if (auto it = expect.find("stdin"); it != expect.end()) {
      stdin_text = it->second;
      expect.erase(it);
    }
    FUZZ_CHECK(*fcall->Params == expect);
    FUZZ_CHECK(fcall->Stdin == stdin_text);
    tavisk::ParamMap path_only;
    if (auto it = expect.find("path"); it != expect.end()) path_only.insert(*it);
    FUZZ_CHECK(*call->Params == path_only);
    FUZZ_CHECK(call->Stdin == stdin_text);
    auto args = tavisk::BuildArgs({"tavisk"}, curated, *call);
    FUZZ_CHECK(args.ok() == (expect.count("path") == 1));
    if (args.ok()) FUZZ_CHECK(args->size() == 4 && args->ToVector()[3] == expect["path"]);
    auto flagged = tavisk::BuildArgs({"tavisk"}, flags, *fcall);
    FUZZ_CHECK(flagged.ok() == args.ok());
    if (flagged.ok()) FUZZ_CHECK(flagged->size() == 4 + 2 * expect.size());
  }

  auto pcall = tavisk::decodeCall(passthrough, payload);
  if (pcall.ok()) {
    FUZZ_CHECK(!pcall->Params.has_value());
    auto args = tavisk::BuildArgs({"tavisk"}, passthrough, *pcall);
    tavisk::ArgVector want{"tavisk"};
    want.Append(pcall->Args);
    FUZZ_CHECK(args.ok() && *args == want);
  }
  return 0;
}
