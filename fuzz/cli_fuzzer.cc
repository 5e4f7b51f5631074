// The command-line parser with the input split at NUL bytes into
// arguments. Outcomes are consistent with their kind, and the options of a
// run parse back unchanged from their "--name=value" form.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "host/cli.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // The loop splits at each NUL. Because it runs while pos <= size, a trailing NUL gives a final
  // empty argument: "a\0b" becomes {"a","b"}, "a\0" becomes {"a",""}, and input with no NUL
  // becomes one argument.
  for (size_t pos = 0; pos <= in.size();) {
    size_t nul = std::min(in.find('\0', pos), in.size());
    args.emplace_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }
  // The loop yields one empty argument for empty input. Clearing it means no arguments, while "\0"
  // still gives {"",""}.
  if (in.empty()) args.clear();

  const std::string program = "tavisk-app";
  tavisk::ParseOutcome out = tavisk::ParseCommandLine(program, args);
  const std::string usage = tavisk::UsageText(program);
  switch (out.kind) {
    case tavisk::ParseOutcome::kRun: FUZZ_CHECK(out.exit_code == 0 && out.message.empty()); break;
    case tavisk::ParseOutcome::kHelp: FUZZ_CHECK(out.exit_code == 0 && out.message == usage); return 0;
    // A bad command line must end with the whole usage text and hold something before it, so the
    // message is strictly longer.
    case tavisk::ParseOutcome::kBad:
      FUZZ_CHECK(out.exit_code == 2 && out.message.size() > usage.size());
      FUZZ_CHECK(out.message.compare(out.message.size() - usage.size(), usage.size(), usage) == 0);
      return 0;
  }

  const tavisk::Options& o = out.options;
  std::vector<std::string> again;
  // Only non-empty options are written back. The equality check then also requires an omitted
  // option to parse back empty.
  for (const auto& [name, value] : {std::pair{"socket", &o.socket},
                                    {"manifest", &o.manifest},
                                    {"addr", &o.addr},
                                    {"db", &o.db},
                                    {"identity", &o.identity},
                                    {"cap-state", &o.cap_state}}) {
    if (!value->empty()) again.push_back(std::string("--") + name + "=" + *value);
  }
  tavisk::ParseOutcome re = tavisk::ParseCommandLine(program, again);
  FUZZ_CHECK(re.kind == tavisk::ParseOutcome::kRun);
  const tavisk::Options& p = re.options;
  FUZZ_CHECK(p.socket == o.socket && p.manifest == o.manifest && p.addr == o.addr && p.db == o.db &&
             p.identity == o.identity && p.cap_state == o.cap_state);
  return 0;
}
