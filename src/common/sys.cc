/*
 * Thin wrappers over Linux system calls that turn a failing call into an Error naming the call,
 * the path when one is given, and errno. All writes run through writeLoop, which retries EINTR,
 * resumes after short transfers and falls back from send to write on non-sockets. ReadFile reads
 * through sys::Read until end of file and wraps ErrNotExist when open reports ENOENT. The sys
 * wrappers keep no state and, apart from Read, retry nothing.
 */
#include "common/sys.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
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

// constinit makes the sentinel ready during static initialization, so ReadFile can wrap it even
// from code that runs during other objects' dynamic initialization.
constinit const Error ErrNotExist{Error::Sentinel<kNotExistText>{}};

namespace {

// The one write loop: hands the `count` buffers of `parts` to the
// descriptor, gathered into one call while more than one is left, and
// carries on where a short call stopped (`parts` is advanced in place).
// `path` is empty for an unnamed descriptor; `*written` counts the bytes
// that went out.
Error writeLoop(int fd, iovec* parts, size_t count, std::string_view path, bool try_send, size_t* written) {
  // Every part before `first` has gone out whole; parts from `first` on may be partly written,
  // with their base and length already moved past the sent bytes.
  size_t first = 0;  // the first part not yet written whole
  while (first < count) {
    // A zero-length part must be skipped here: writing it would return 0, the advance loop below
    // would not move `first`, and the loop would spin forever.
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
      // No byte went out on this attempt, so the same parts are retried with write or writev, and
      // every later call takes that path too.
      if (errno == ENOTSOCK && try_send) {
        try_send = false;
        continue;
      }
      return path.empty() ? SysError("write", errno) : SysError("write", path, errno);
    }
    *written += static_cast<size_t>(n);
    // Spreads the `n` sent bytes over the parts in order: with parts of 3 and 5 bytes and n = 6,
    // the first part is used up (take 3, first becomes 1), and the second keeps 2 bytes, its base
    // moved 3 ahead.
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

// iovec has no const member, but only send, sendmsg, write and writev read through it, so the
// caller's bytes are never changed.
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
  // Checked before filling `iov`, a fixed array of kMaxSendParts entries; `*written` is already 0
  // for the caller.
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
    // The "open <path>" text is kept as the message, and ErrNotExist becomes its cause for Is().
    if (err == ENOENT) return Error::Wrap(e.message(), ErrNotExist);
    return e;
  }
  std::string content;
  // A 64 KiB buffer on the stack, reused for every read; content grows by appends.
  char buf[1 << 16];
  for (;;) {
    // TRY returns the read error at once, and whatever was read before it is dropped.
    const size_t n = TRY(sys::Read(fd.get(), buf, sizeof buf, path));
    if (n == 0) return content;
    content.append(buf, n);
  }
}

namespace sys {

namespace {
// The error of the call that just failed, errno read at once.
Error failed(std::string_view call) { return SysError(call, errno); }
Error failed(std::string_view call, std::string_view path) { return SysError(call, path, errno); }
// Each wrapped call here reports success as 0, so any other value takes errno at once, before
// another call can overwrite it.
Error check(int rc, std::string_view call) { return rc == 0 ? Error() : failed(call); }
Error check(int rc, std::string_view call, std::string_view path) { return rc == 0 ? Error() : failed(call, path); }
}  // namespace

Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode) {
  // Unlike ReadFile's open, an EINTR here comes back as an error.
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return failed("open", path);
  return fd;
}

Result<UniqueFd> OpenAt(int dirfd, const std::string& rel, int flags, std::string_view display, mode_t mode) {
  UniqueFd fd(::openat(dirfd, rel.c_str(), flags, mode));
  if (!fd) return failed("open", display);
  return fd;
}

Result<UniqueFd> Mkostemp(char* tmpl, int flags, std::string_view display) {
  UniqueFd fd(::mkostemp(tmpl, flags));
  if (!fd) return failed("mkostemp", display);
  return fd;
}

Result<void*> Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset) {
  void* p = ::mmap(addr, len, prot, flags, fd, offset);
  // mmap signals failure with MAP_FAILED, not a null pointer, so that value is tested.
  if (p == MAP_FAILED) return failed("mmap");
  return p;
}

Result<struct stat> Fstat(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed("fstat", path);
  return st;
}

Result<size_t> Read(int fd, void* buf, size_t len, std::string_view path) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return path.empty() ? failed("read") : failed("read", path);
  }
}

Error Fsync(int fd, std::string_view path) { return check(::fsync(fd), "fsync", path); }
Error Syncfs(int fd, std::string_view path) { return check(::syncfs(fd), "syncfs", path); }
// release() hands the number to close, so the UniqueFd cannot close it a second time whatever
// close returns.
Error Close(UniqueFd fd, std::string_view path) { return check(::close(fd.release()), "close", path); }
Error Chmod(const std::string& path, mode_t mode) { return check(::chmod(path.c_str(), mode), "chmod", path); }
Error Fchmod(int fd, mode_t mode, std::string_view path) { return check(::fchmod(fd, mode), "chmod", path); }

Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to, std::string_view display) {
  return check(::renameat(fromDir, from.c_str(), toDir, to.c_str()), "rename", display);
}

Error Flock(int fd, int op, std::string_view path) { return check(::flock(fd, op), "flock", path); }

Result<UniqueFd> Socket(int domain, int type, int protocol) {
  UniqueFd fd(::socket(domain, type, protocol));
  if (!fd) return failed("socket");
  return fd;
}

Error SetSockOpt(int fd, int level, int name, const void* value, socklen_t len) {
  return check(::setsockopt(fd, level, name, value, len), "setsockopt");
}

Error Bind(int fd, const sockaddr* addr, socklen_t len) { return check(::bind(fd, addr, len), "bind"); }
Error Listen(int fd, int backlog) { return check(::listen(fd, backlog), "listen"); }

Error SetNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // When F_GETFL fails, F_SETFL is never called; either failure carries errno from the call that
  // failed, under the same message.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed("fcntl O_NONBLOCK");
  return Error();
}

Result<UniqueFd> EventFd(unsigned initval, int flags) {
  UniqueFd fd(::eventfd(initval, flags));
  if (!fd) return failed("eventfd");
  return fd;
}

}  // namespace sys

}  // namespace tavisk
