#include "common/sys.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace tavisk {

namespace {
constexpr char kNotExistText[] = "file does not exist";
}  // namespace

constinit const Error ErrNotExist{Error::Sentinel<kNotExistText>{}};

namespace {

// The one write loop; `path` empty for an unnamed descriptor.
Error writeLoop(int fd, std::string_view data, std::string_view path, bool try_send) {
  while (!data.empty()) {
    ssize_t n = try_send ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOTSOCK && try_send) {
        try_send = false;
        continue;
      }
      return path.empty() ? SysError("write", errno) : SysError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

Error WriteAll(int fd, std::string_view data) { return writeLoop(fd, data, {}, false); }

Error WriteAll(int fd, std::string_view data, std::string_view path) { return writeLoop(fd, data, path, false); }

Error SendAll(int fd, std::string_view data) { return writeLoop(fd, data, {}, true); }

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

}  // namespace tavisk
