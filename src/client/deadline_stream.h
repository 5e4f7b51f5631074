// The connection of tavisk-call, and its standard input, read and written
// under the timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "ipc/frame.h"

namespace tavisk::client {

// A descriptor read and written under a deadline: before each read or write
// it polls with the time that is left, and returns ErrDeadlineExceeded once
// the deadline has passed. The descriptor is not owned. Writes use send with
// MSG_DONTWAIT, so they never block beyond the poll and never raise SIGPIPE;
// reads use read, so standard input (a pipe, a file or a terminal) can be
// read with the same bound. One thread at a time.
class DeadlineStream : public ipc::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineStream(int fd) : fd_(fd) {}
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  Result<size_t> Read(char* buf, size_t len) override;
  Error Write(std::string_view data) override;

 private:
  // Returns once the descriptor is ready for `events` (or in error or hung
  // up, which the following call reports), or ErrDeadlineExceeded.
  Error waitFor(short events);

  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

// Reads `fd` (tavisk-call's standard input) to its end under `deadline`:
// at most one byte more than a frame can carry, then fails with "the
// payload on standard input exceeds the frame limit of N bytes".
Result<std::string> ReadPayload(int fd, DeadlineStream::Clock::time_point deadline);

}  // namespace tavisk::client
