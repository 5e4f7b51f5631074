// The process-wide logger: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time. Each line is written whole
// under a mutex with one writev (repeated only when the kernel takes part of
// it), so lines from concurrent threads never interleave; nothing is
// allocated, so a line still goes out when memory has run out.
//
// Characters that could drive a terminal or break the line are escaped in
// every line: C0 controls (newline and tab among them, so that one entry is
// always one line) and DEL as \xNN; C1 controls, U+2028, U+2029 and the
// bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E,
// U+2066-U+2069) as \uNNNN (IsTerminalUnsafe in common/text.h); each byte
// that is not part of valid UTF-8 as \xNN. The secret of every URL's user-info is written as "***" (see
// NextURLSecret in common/text.h). A message without either is written byte
// for byte.
#pragma once

#include <string_view>

namespace tavisk {

void Log(std::string_view message) noexcept;

// The status with which Fatal ends the process.
inline constexpr int kFatalExitStatus = 1;

// Logs `message` and ends the process at once with kFatalExitStatus;
// nothing is cleaned up.
[[noreturn]] void Fatal(std::string_view message) noexcept;

}  // namespace tavisk
