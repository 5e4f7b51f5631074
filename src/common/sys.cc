#include "common/sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fd.h"

namespace tavisk {

namespace {
constexpr char kNotExistText[] = "file does not exist";
}  // namespace

constinit const Error ErrNotExist{Error::Sentinel<kNotExistText>{}};

namespace {

// The one write loop: hands the `count` buffers of `parts` to the
// descriptor, gathered into one call while more than one is left, and
// carries on where a short call stopped (`parts` is advanced in place).
// `path` is empty for an unnamed descriptor; `*written` counts the bytes
// that went out.
Error writeLoop(int fd, iovec* parts, size_t count, std::string_view path, bool try_send, size_t* written) {
  size_t first = 0;  // the first part not yet written whole
  while (first < count) {
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    ssize_t n;
    if (count - first == 1) {
      // One buffer: the plain calls.
      const iovec& p = parts[first];
      n = try_send ? ::send(fd, p.iov_base, p.iov_len, MSG_NOSIGNAL) : ::write(fd, p.iov_base, p.iov_len);
    } else if (try_send) {
      msghdr msg{};
      msg.msg_iov = parts + first;
      msg.msg_iovlen = count - first;
      n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      n = ::writev(fd, parts + first, static_cast<int>(count - first));
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && try_send) {
        try_send = false;
        continue;
      }
      return path.empty() ? SysError("write", errno) : SysError("write", path, errno);
    }
    *written += static_cast<size_t>(n);
    for (auto left = static_cast<size_t>(n); left > 0;) {
      const size_t take = std::min(left, parts[first].iov_len);
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + take;
      parts[first].iov_len -= take;
      left -= take;
      if (parts[first].iov_len == 0) ++first;
    }
  }
  return Error();
}

iovec part(std::string_view data) { return iovec{const_cast<char*>(data.data()), data.size()}; }

}  // namespace

Error WriteAll(int fd, std::string_view data) { return WriteAll(fd, data, {}); }

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  iovec parts[] = {part(data)};
  size_t written = 0;
  return writeLoop(fd, parts, 1, path, false, &written);
}

Error SendAll(int fd, std::string_view data) {
  iovec parts[] = {part(data)};
  size_t written = 0;
  return writeLoop(fd, parts, 1, {}, true, &written);
}

Error SendAll(int fd, std::span<const std::string_view> parts, size_t* written) {
  *written = 0;
  if (parts.size() > kMaxSendParts) return SysError("write", EINVAL);
  iovec iov[kMaxSendParts];
  for (size_t i = 0; i < parts.size(); ++i) iov[i] = part(parts[i]);
  return writeLoop(fd, iov, parts.size(), {}, true, written);
}

Result<std::string> ReadFile(const std::string& path) {
  UniqueFd fd;
  // Opening a FIFO waits for a writer, and a signal can end that wait.
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    const int err = errno;
    Error e = SysError("open", path, err);
    if (err == ENOENT) return Error::Wrap(e.message(), ErrNotExist);
    return e;
  }
  std::string content;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) return content;
    content.append(buf, static_cast<size_t>(n));
  }
}

Error SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl O_NONBLOCK", errno);
  return Error();
}

}  // namespace tavisk
