// The Unix-domain socket server: listens on the socket path, starts one
// thread per accepted connection (no limit, no pool) running the request
// loop, and returns when the signal context ends, removing the socket file.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "ipc/server.h"

namespace tavisk {

// Returns no error when it stopped because ctx ended; otherwise
// "listen PATH: ..." or "accept: ...". The dispatcher must outlive every
// connection thread (the adapter's lives until the process ends).
Error ServeSocket(const Context& ctx, const std::string& socket_path, const ipc::Dispatcher& d);

}  // namespace tavisk
