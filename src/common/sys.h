// System-call chores written once: writing whole buffers to a descriptor
// and reading a whole file. Each retries EINTR and short transfers itself;
// errors name the call (and the path when there is one) and keep errno's
// text. Plain functions without shared state: callable from any thread.
#pragma once

#include <sys/un.h>

#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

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

// Sets O_NONBLOCK on `fd` (not owned), keeping its other status flags.
// A failure is "fcntl O_NONBLOCK: <errno text>".
Error SetNonBlocking(int fd);

// The longest path that a Unix socket's address holds: sun_path less the
// terminating NUL (107 bytes on Linux).
inline constexpr size_t kMaxSocketPathBytes = sizeof(sockaddr_un::sun_path) - 1;

}  // namespace tavisk
