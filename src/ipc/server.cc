/*
 * Turns each request frame on a connection into exactly one reply frame. Serve reads a frame,
 * skips any whose type is not "req", and hands the request to dispatchOne. dispatchOne looks up
 * the method's handler in the Dispatcher's map and builds an envelope that carries the request's
 * req_id, typed "reply" with the handler's payload or "err" with a message. The reply is written
 * before the next frame is read.
 */
#include "ipc/server.h"

#include <algorithm>

namespace tavisk::ipc {

namespace {
constexpr char kMethodNotFoundText[] = "method not found";
}  // namespace

constinit const tavisk::Error ErrMethodNotFound{tavisk::Error::Sentinel<kMethodNotFoundText>{}};

void Dispatcher::Register(const std::string& method, Handler h) { handlers_[method] = std::move(h); }

const Handler* Dispatcher::Find(const std::string& method) const {
  auto it = handlers_.find(method);
  return it == handlers_.end() ? nullptr : &it->second;
}

Dispatcher NewDispatcher() { return Dispatcher(); }

Envelope dispatchOne(const Context& ctx, const Dispatcher& d, Envelope req) {
  Envelope reply;
  reply.ReqID = req.ReqID;
  const Handler* h = d.Find(req.Method);
  if (h == nullptr) {
    reply.Type = kTypeErr;
    // For example, method "x.y" with no handler gives the error "method not found: x.y".
    reply.Error = ErrMethodNotFound.message() + ": " + req.Method;
    return reply;
  }
  Result<json::RawJson> out = (*h)(ctx, req);
  if (!out.ok()) {
    reply.Type = kTypeErr;
    reply.Error = out.error().message();
    return reply;
  }
  reply.Type = kTypeReply;
  reply.Payload = std::move(out.value());
  return reply;
}

tavisk::Error Serve(const Context& ctx, Stream& conn, const Dispatcher& d, const ReleaseHook& released) {
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    auto req = ReadFrame(conn);
    if (!req.ok()) {
      // Only a stream that ends before a header's first byte counts as a clean close; one cut off
      // mid-frame is a read error.
      if (Is(req.error(), ErrEOF)) return tavisk::Error();
      return tavisk::Error::Wrapf("ipc serve: read: ", req.error());
    }
    // Frames of any other type get no reply, and the loop reads on.
    if (req->Type != kTypeRequest) continue;
    // Taken before the move, since dispatchOne consumes the request and its payload.
    const size_t request_bytes = req->Payload.size();
    Envelope reply = dispatchOne(ctx, d, std::move(*req));
    tavisk::Error e = WriteFrame(conn, reply);
    // The request went with the dispatch, the reply goes when this
    // iteration ends.
    if (released) released(std::max(request_bytes, reply.Payload.size()));
    if (e) return tavisk::Error::Wrapf("ipc serve: write: ", e);
  }
}

}  // namespace tavisk::ipc
