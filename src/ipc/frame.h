// The envelope record and the length-prefixed frame codec of the socket
// protocol.
//
// A frame is a 4-byte big-endian body length N (1..MaxFrameSize) followed by
// N bytes of compact JSON: one Envelope. WriteFrame and ReadFrame keep no
// state and buffer nothing across calls, so a stream may be handed to them
// frame after frame. They may run on any number of threads at once on
// different streams; one stream must never be written by two threads at the
// same time (a header and its body are two writes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavisk::ipc {

using EnvelopeType = std::string;

inline constexpr char kTypeRequest[] = "req";
inline constexpr char kTypeReply[] = "reply";
inline constexpr char kTypeErr[] = "err";

// The one message record. Members are written in this order; "type" and
// "req_id" always, the others only when non-empty (non-zero).
struct Envelope {
  EnvelopeType Type;
  std::string ReqID;
  std::string Method;
  std::string AppID;
  int64_t ManifestVersion = 0;
  std::string Payload;  // a raw JSON value, kept as its exact bytes
  std::string Error;
};

// The largest frame body, in bytes, written or accepted.
inline constexpr size_t MaxFrameSize = 1048576;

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
};

class Stream : public Reader, public Writer {};

// A connected socket or pipe descriptor, not owned. Writes never raise
// SIGPIPE.
class FdStream : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t len) override;
  tavisk::Error Write(std::string_view data) override;

 private:
  int fd_;
};

// Registers a payload text that is already in the exact form the encoder
// writes (compact, escaped); a payload byte-identical to it is then copied
// into frames as it is instead of being checked and re-encoded. A text that
// is not in that form is not registered. Call before any frame is written:
// the set is read without a lock afterwards.
void RegisterCanonicalPayload(std::string_view payload);

// The envelope's JSON text, compact; fails when the payload is not one
// valid JSON value.
Result<std::string> MarshalEnvelope(const Envelope& env);
// Reads a frame body into an envelope by the reading rules.
Result<Envelope> UnmarshalEnvelope(std::string_view body);

tavisk::Error WriteFrame(Writer& w, const Envelope& env);
Result<Envelope> ReadFrame(Reader& r);

}  // namespace tavisk::ipc
