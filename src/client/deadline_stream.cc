/*
 * Each Read or Write polls with the time left until the deadline from SetDeadline, then makes one
 * read or send and retries on EINTR or EAGAIN, so a stalled peer or pipe ends in
 * ErrDeadlineExceeded rather than a hang. ReadPayload puts one such stream over standard input to
 * collect the payload under the same deadline.
 */
#include "client/deadline_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/context.h"

namespace tavisk::client {

Result<size_t> DeadlineStream::Read(char* buf, size_t len) {
  for (;;) {
    RETURN_IF_ERROR(waitFor(POLLIN));
    ssize_t n = ::read(fd_, buf, len);
    // A count of 0 is end of input and is passed on as such.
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
    // Checked before every poll, so once the deadline has passed the call fails even if the
    // descriptor is ready.
    if (Clock::now() >= deadline_) return ErrDeadlineExceeded;
    pollfd pfd{fd_, events, 0};
    int rc = ::poll(&pfd, 1, PollTimeoutUntil(deadline_));
    if (rc > 0) return Error();
    if (rc < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

Result<std::string> ReadPayload(int fd, DeadlineStream::Clock::time_point deadline) {
  DeadlineStream in(fd);
  in.SetDeadline(deadline);
  std::string data;
  char buf[65536];
  for (;;) {
    const size_t n = TRY(in.Read(buf, sizeof buf));
    if (n == 0) return data;
    data.append(buf, n);
    // The total is checked after each append, so a payload of exactly MaxFrameSize bytes is
    // accepted and a longer one fails.
    if (data.size() > ipc::MaxFrameSize) {
      return Error::New("the payload on standard input exceeds the frame limit of " +
                        std::to_string(ipc::MaxFrameSize) + " bytes");
    }
  }
}

}  // namespace tavisk::client
