// The adapter's command line: six string options, each with one or two
// leading dashes and its value after "=" or as the next argument. Parsing
// stops at the first non-option argument (a lone "-" included) or after
// "--". The parse is a pure function so that it can be tested as a table.
#pragma once

#include <string>
#include <vector>

namespace tavisk {

struct Options {
  std::string socket;
  std::string manifest;
  std::string addr;
  std::string db;
  std::string identity;
  std::string cap_state;
};

// tavisk-app's exit statuses besides common/log.h's kFatalExitStatus: an
// orderly shutdown or --help, and a command line that cannot be parsed.
inline constexpr int kExitOk = 0;
inline constexpr int kExitBadUsage = 2;

struct ParseOutcome {
  enum Kind { kRun, kHelp, kBad } kind = kRun;
  Options options;
  // What to print on standard error before exiting (kHelp, kBad).
  std::string message;
  int exit_code = kExitOk;  // kExitBadUsage for kBad
};

// `program` is the program path as invoked (for the usage line); `args` the
// arguments after it.
ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per option, in alphabetical order.
std::string UsageText(const std::string& program);

}  // namespace tavisk
