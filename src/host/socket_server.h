// The Unix-domain socket server: listens on the socket path, starts one
// thread per accepted connection (no limit, no pool) running the request
// loop, and returns when the signal context ends, removing the socket file
// unless another process has bound a socket of its own at the path since.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/memory.h"
#include "ipc/server.h"

namespace tavisk {

// Returns no error when it stopped because ctx ended; otherwise
// "listen PATH: ..." or "accept: ...". The accept loop trims `memory` when
// due, and each connection's request loop notes its large frees there. The
// dispatcher and the memory policy must outlive every connection thread
// (the adapter's live until the process ends).
Error ServeSocket(const Context& ctx, const std::string& socket_path, const ipc::Dispatcher& d, MemoryPolicy& memory);

}  // namespace tavisk
