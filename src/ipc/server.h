// The method dispatcher and the per-connection request loop.
//
// A Dispatcher is filled during start-up and only read afterwards, by every
// connection's loop at once, without a lock; registering while loops run is
// not supported. Serve handles one request at a time: the next frame is read
// only after the reply to the previous one was written.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>

#include "common/context.h"
#include "common/error.h"
#include "ipc/frame.h"

namespace tavisk::ipc {

// A method's handler: the reply payload (a raw JSON value, possibly empty;
// a json::Compact is sent without a second pass) or an error whose message
// becomes the "err" reply. The request is the handler's for the call: it
// may take the payload, so that a large one goes as soon as it is decoded.
using Handler = std::function<Result<json::RawJson>(const Context& ctx, Envelope& req)>;

// "method not found"; the message opens every unknown-method reply.
extern const tavisk::Error ErrMethodNotFound;

class Dispatcher {
 public:
  // Stores h under method, replacing an earlier handler of that name.
  void Register(const std::string& method, Handler h);
  const Handler* Find(const std::string& method) const;

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

Dispatcher NewDispatcher();

// Called by Serve once per request, after its reply was written, with the
// larger of the two payloads' sizes: both buffers are freed as that request
// ends. The host installs one that tells its memory policy of large frees;
// the request loop itself knows nothing of the allocator.
using ReleaseHook = std::function<void(size_t bytes)>;

// Runs the request loop on conn until the peer ends the stream between
// frames (no error), a read or write fails, or ctx is found ended before a
// read (its error, unwrapped). Never closes conn. `released`, when set, is
// called on conn's thread and must not throw.
tavisk::Error Serve(const Context& ctx, Stream& conn, const Dispatcher& d, const ReleaseHook& released = nullptr);

// One request to its reply; never fails. The request, payload included,
// is gone when it returns.
Envelope dispatchOne(const Context& ctx, const Dispatcher& d, Envelope req);

}  // namespace tavisk::ipc
