#include "client/deadline_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/context.h"

namespace tavisk::client {

Result<size_t> DeadlineStream::Read(char* buf, size_t len) {
  for (;;) {
    RETURN_IF_ERROR(waitFor(POLLIN));
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read", errno);
  }
}

Error DeadlineStream::Write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    RETURN_IF_ERROR(waitFor(POLLOUT));
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return SysError("send", errno);
    }
  }
  return Error();
}

Error DeadlineStream::waitFor(short events) {
  for (;;) {
    if (Clock::now() >= deadline_) return ErrDeadlineExceeded;
    pollfd pfd{fd_, events, 0};
    int rc = ::poll(&pfd, 1, PollTimeoutUntil(deadline_));
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

}  // namespace tavisk::client
