// System-call chores written once: writing whole buffers to a descriptor
// and reading a whole file. Each retries EINTR and short transfers itself;
// errors name the call (and the path when there is one) and keep errno's
// text. Plain functions without shared state: callable from any thread.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace tavisk {

// The cause that an error from ReadFile wraps when the file is absent
// (ENOENT on open); test with Is(err, ErrNotExist).
extern const Error ErrNotExist;

// Writes all of `data` to `fd` (not owned) with write(2), carrying on after
// short writes and EINTR. A failure is "write: <errno text>", or
// "write <path>: <errno text>" with the second form.
Error WriteAll(int fd, std::string_view data);
Error WriteAll(int fd, std::string_view data, std::string_view path);

// WriteAll for a descriptor that is usually a socket: send(2) with
// MSG_NOSIGNAL, so that a peer that has gone is EPIPE and never SIGPIPE;
// a descriptor that turns out not to be a socket (ENOTSOCK) is written
// with write(2) from then on. Failures read "write: <errno text>".
Error SendAll(int fd, std::string_view data);
// SendAll for `parts` one after another, gathered into one call (sendmsg,
// or writev on a descriptor that is not a socket) as far as the descriptor
// takes them. `*written` is set to the bytes that went out, so a caller can
// tell in which part a failure came. At most kMaxSendParts parts.
inline constexpr size_t kMaxSendParts = 4;
Error SendAll(int fd, std::span<const std::string_view> parts, size_t* written);

// The whole content of the file at `path`, read through one 64 KiB buffer
// with EINTR retried. Failures: "open <path>: ..." (wrapping ErrNotExist
// when the file is absent) or "read <path>: ..." (a directory, say).
Result<std::string> ReadFile(const std::string& path);

// One wrapper per system call the adapter makes, each returning a Result
// (or an Error) whose message names the call, and the path where one is
// given: "open <path>: <errno text>", "socket: <errno text>". Nothing is
// retried unless said; every descriptor made is close-on-exec only when the
// flags ask for it, as with the calls themselves.
namespace sys {

// open(2) and openat(2). `display` names the file in the error (the
// relative name alone seldom says which file it was).
Result<UniqueFd> Open(const std::string& path, int flags, mode_t mode = 0);
Result<UniqueFd> OpenAt(int dirfd, const std::string& rel, int flags, std::string_view display, mode_t mode = 0);
// mkostemp(3) on `tmpl` (ending in "XXXXXX", rewritten in place with the
// name made); the error names `display`, the template as the caller wrote it.
Result<UniqueFd> Mkostemp(char* tmpl, int flags, std::string_view display);
// mmap(2); the mapping on success, never MAP_FAILED.
Result<void*> Mmap(void* addr, size_t len, int prot, int flags, int fd, off_t offset);

Result<struct stat> Fstat(int fd, std::string_view path);
// read(2) with EINTR retried; "read: ..." when `path` is empty.
Result<size_t> Read(int fd, void* buf, size_t len, std::string_view path = {});
Error Fsync(int fd, std::string_view path);
Error Syncfs(int fd, std::string_view path);
// Closes `fd` and says whether the close failed (a write that reached the
// file system late can fail only here).
Error Close(UniqueFd fd, std::string_view path);
// chmod(2) and fchmod(2); both read "chmod <path>: ...".
Error Chmod(const std::string& path, mode_t mode);
Error Fchmod(int fd, mode_t mode, std::string_view path);
// renameat(2) of `from` in `fromDir` onto `to` in `toDir`, "rename <display>".
Error RenameAt(int fromDir, const std::string& from, int toDir, const std::string& to, std::string_view display);
Error Flock(int fd, int op, std::string_view path);

Result<UniqueFd> Socket(int domain, int type, int protocol);
Error SetSockOpt(int fd, int level, int name, const void* value, socklen_t len);
Error Bind(int fd, const sockaddr* addr, socklen_t len);
Error Listen(int fd, int backlog);
// Sets O_NONBLOCK on `fd` (not owned), keeping its other status flags.
// A failure is "fcntl O_NONBLOCK: <errno text>".
Error SetNonBlocking(int fd);
Result<UniqueFd> EventFd(unsigned initval, int flags);

}  // namespace sys

// The longest path that a Unix socket's address holds: sun_path less the
// terminating NUL (107 bytes on Linux).
inline constexpr size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace tavisk
