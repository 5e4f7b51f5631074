#include "common/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "common/sys.h"

namespace tavisk {

Result<EventFd> EventFd::Make() { return EventFd(TRY(sys::EventFd(0, EFD_CLOEXEC | EFD_NONBLOCK))); }

namespace {

// Whether `fd` polls readable now; a poll that fails other than with EINTR
// counts as not readable.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n == 1 && (p.revents & POLLIN) != 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void EventFd::Signal() const {
  if (!fd_) return;
  constexpr int kOtherFailures = 8;
  const uint64_t one = 1;
  for (int failures = 0; failures < kOtherFailures;) {
    const ssize_t n = ::write(fd_.get(), &one, sizeof one);
    const int err = n < 0 ? errno : 0;
    if (n == static_cast<ssize_t>(sizeof one)) return;
    if (err == EINTR) continue;
    if (readable(fd_.get())) return;
    ++failures;
  }
}

void EventFd::Drain() const {
  if (!fd_) return;
  uint64_t count;
  // EAGAIN: nothing was signalled. Any other failure leaves the counter
  // set, and the next poll wakes again and drains again.
  [[maybe_unused]] const ssize_t n = ::read(fd_.get(), &count, sizeof count);
}

}  // namespace tavisk
