// tavisk-call's command line: its options, the usage text and the exit
// statuses it lists. Pure functions and plain values.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavisk::client {

inline constexpr char kProgram[] = "tavisk-call";
// The timeout without --timeout; messages and the usage text show it as
// DefaultTimeoutText().
inline constexpr std::chrono::seconds kDefaultTimeout{90};
// The exit statuses, as UsageText lists them: a "reply", an "err" reply,
// and every other failure.
inline constexpr int kExitOk = 0;
inline constexpr int kExitErrReply = 1;
inline constexpr int kExitFailure = 2;
// --repeat is for quick load checks; the bound only keeps the count an int.
inline constexpr int64_t kMaxRepeat = INT32_MAX;

// kDefaultTimeout as a --timeout value would write it: "90s".
std::string DefaultTimeoutText();

struct CallOptions {
  bool help = false;
  std::string socket;
  std::string method;
  bool has_payload = false;
  std::string payload;  // the PAYLOAD argument as given ("-" for standard input)
  std::chrono::nanoseconds timeout = kDefaultTimeout;
  std::string timeout_text = DefaultTimeoutText();  // for messages, as the user wrote it
  bool pretty = false;
  bool raw = false;
  int64_t repeat = 1;
};

// The text of --help: the command line, the output and the exit statuses.
std::string UsageText();

// Parses the arguments after the program name. The error's message is the
// usage problem, without the program prefix.
Result<CallOptions> ParseCallArgs(const std::vector<std::string>& args);

}  // namespace tavisk::client
