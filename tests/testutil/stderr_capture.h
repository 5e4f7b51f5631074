// Test helper: redirects this process's standard error into a pipe drained
// by a thread, for the life of the object, so that log lines can be waited
// for and read back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/fd.h"

namespace tavisk::testkit {

class StderrCapture {
 public:
  StderrCapture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    UniqueFd read_end(p[0]);
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    reader_ = std::thread([this, fd = std::move(read_end)] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrCapture() { Finish(); }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Waits (at most 30 s) until `needle` was written.
  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(needle) != std::string::npos; });
  }
  // Restores standard error and returns everything written meanwhile.
  std::string Finish() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);  // closes the pipe's last write end
    saved_.reset();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  UniqueFd saved_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace tavisk::testkit
