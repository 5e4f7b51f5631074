#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tavisk {
namespace {

// "YYYY/MM/DD HH:MM:SS " in local time into `out` (at least 32 bytes);
// returns its length.
size_t formatStamp(char* out, size_t size) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  const int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                              tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

std::mutex& LogMutex() {
  static auto* m = new std::mutex;
  return *m;
}

}  // namespace

std::string FormatLogLine(std::string_view message) {
  char stamp[96];
  std::string line(stamp, formatStamp(stamp, sizeof stamp));
  line.append(message);
  line.push_back('\n');
  return line;
}

void Log(std::string_view message) noexcept {
  // Stamp, message and newline go out in one writev: nothing is allocated,
  // so a line can still be written when memory has run out, and a line no
  // longer than a pipe's atomic size reaches a shared pipe in one piece.
  // The mutex keeps longer lines whole within the process.
  char stamp[96];
  char newline = '\n';
  iovec iov[3] = {{stamp, formatStamp(stamp, sizeof stamp)},
                  {const_cast<char*>(message.data()), message.size()},
                  {&newline, 1}};
  std::lock_guard<std::mutex> lock(LogMutex());
  iovec* v = iov;
  int left = 3;
  while (left > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, v, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failure
    }
    auto done = static_cast<size_t>(n);
    while (left > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --left;
    }
    if (left > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
}

void Fatal(std::string_view message) noexcept {
  Log(message);
  ::_exit(kFatalExitStatus);
}

}  // namespace tavisk
