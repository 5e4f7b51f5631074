// EventFd: a wake-up that a poll loop can sleep on, with one rule for
// signalling it. Part of the waiting kit (common/wait.h); a header of its
// own because Context holds one.
#pragma once

#include <utility>

#include "common/error.h"
#include "common/fd.h"

namespace tavisk {

// A non-blocking, close-on-exec eventfd. Move-only; Signal and Drain may be
// called from any thread at once (the kernel keeps the counter).
class EventFd {
 public:
  // "eventfd: <errno text>" when no descriptor can be had.
  static Result<EventFd> Make();
  // An invalid one, for an owner that could not make one: Signal and Drain
  // then do nothing and fd() is -1.
  EventFd() = default;

  int fd() const { return fd_.get(); }
  bool valid() const { return fd_.valid(); }

  // Makes the descriptor readable. The wake is never lost: the counter is
  // written, or a poll has seen it readable already (a counter at its
  // maximum refuses the write with EAGAIN). EINTR is retried at once; an
  // eventfd write of 1 has no other cause to fail, and any other errno is
  // retried a bounded number of times, each followed by the same check.
  void Signal() const;
  // Reads the counter back to zero, if it was set; never blocks.
  void Drain() const;

 private:
  explicit EventFd(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tavisk
