#include "common/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/sys.h"

namespace tavisk {

std::string FormatLogLine(std::string_view message) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

namespace {
std::mutex& LogMutex() {
  static auto* m = new std::mutex;
  return *m;
}
}  // namespace

void Log(std::string_view message) {
  const std::string line = FormatLogLine(message);
  // A line longer than the pipe's atomic size could be split by the kernel;
  // the mutex keeps whole lines together within the process.
  std::lock_guard<std::mutex> lock(LogMutex());
  (void)WriteAll(STDERR_FILENO, line);  // nowhere left to report a failure
}

void Fatal(std::string_view message) {
  Log(message);
  ::_exit(1);
}

}  // namespace tavisk
