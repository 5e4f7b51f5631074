// The process-wide logger: one line per message on standard error,
// "YYYY/MM/DD HH:MM:SS message\n" in local time. Each line is written whole
// under a mutex with one writev (repeated only when the kernel takes part of
// it), so lines from concurrent threads never interleave; nothing is
// allocated, so a line still goes out when memory has run out.
#pragma once

#include <string>
#include <string_view>

namespace tavisk {

// The line for `message` at the current local time, newline included.
std::string FormatLogLine(std::string_view message);

void Log(std::string_view message) noexcept;

// The status with which Fatal ends the process.
inline constexpr int kFatalExitStatus = 1;

// Logs `message` and ends the process at once with kFatalExitStatus;
// nothing is cleaned up.
[[noreturn]] void Fatal(std::string_view message) noexcept;

}  // namespace tavisk
