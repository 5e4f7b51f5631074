// The envelope record and the length-prefixed frame codec of the socket
// protocol.
//
// A frame is a 4-byte big-endian body length N (1..MaxFrameSize) followed by
// N bytes of compact JSON: one Envelope. WriteFrame and ReadFrame keep no
// state and buffer nothing across calls, so a stream may be handed to them
// frame after frame. They may run on any number of threads at once on
// different streams; one stream must never be written by two threads at the
// same time (a header and its body may go out in more than one write).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/memory.h"

namespace tavisk::ipc {

using EnvelopeType = std::string;

inline constexpr char kTypeRequest[] = "req";
inline constexpr char kTypeReply[] = "reply";
inline constexpr char kTypeErr[] = "err";

// The one message record. Members are written in this order; "type" and
// "req_id" always, the others only when non-empty (non-zero).
struct Envelope {
  EnvelopeType Type{};
  std::string ReqID{};
  std::string Method{};
  std::string AppID{};
  int64_t ManifestVersion = 0;
  // A raw JSON value: as read, its exact bytes; to write, a json::Compact is
  // copied as it is and any other text is checked and compacted.
  json::RawJson Payload{};
  std::string Error{};
};

// The largest frame body, in bytes, written or accepted: 1 MiB
// (common/memory.h, where the buffers are sized for it).
inline constexpr size_t MaxFrameSize = kMaxFrameBytes;
// The big-endian body length in front of each body.
inline constexpr size_t FrameHeaderSize = 4;

// "ipc: frame exceeds max size", returned unwrapped by both directions.
extern const tavisk::Error ErrFrameTooLarge;

// A readable byte stream. Read returns the number of bytes read, 0 at the
// end of the stream, or an error.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
};

// A writable byte stream. Write hands all of `data` to the stream in one
// call, or fails.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual tavisk::Error Write(std::string_view data) = 0;
  // Hands `parts` (at most kMaxSendParts) to the stream one after another,
  // or fails; `*written` is then the number of their bytes that went out.
  // This one makes a Write call per part (none after a failed one); a
  // stream that can send them in one call overrides it.
  virtual tavisk::Error WriteParts(std::span<const std::string_view> parts, size_t* written);
};

class Stream : public Reader, public Writer {};

// A connected socket or pipe descriptor, not owned. Writes to a socket
// never raise SIGPIPE (MSG_NOSIGNAL); for anything else Write falls back to
// plain write(2), which raises it when the reader is gone, so that path
// relies on the process ignoring SIGPIPE, as the adapter does from start-up.
// WriteParts gathers its buffers into one system call (SendAll).
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t len) override;
  tavisk::Error Write(std::string_view data) override;
  tavisk::Error WriteParts(std::span<const std::string_view> parts, size_t* written) override;

 private:
  int fd_;
};

// The envelope's JSON text, compact; fails when the payload is not one
// valid JSON value. No size limit is applied here.
Result<std::string> MarshalEnvelope(const Envelope& env);
// Reads a frame body into an envelope by the reading rules.
Result<Envelope> UnmarshalEnvelope(std::string_view body);

// Refuses a body over MaxFrameSize before building it: the size is known
// from the fields and the compact payload alone. The header and the body go
// to Writer::WriteParts together, the payload as a part of its own (never
// copied into the frame). A failure before the 4 header bytes are
// out is "ipc: write length: <cause>"; one after them is
// "ipc: write body: <cause>".
tavisk::Error WriteFrame(Writer& w, const Envelope& env);
Result<Envelope> ReadFrame(Reader& r);

}  // namespace tavisk::ipc
