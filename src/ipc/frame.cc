#include "ipc/frame.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/json.h"
#include "common/sys.h"

namespace tavisk::ipc {

namespace {
constexpr char kFrameTooLargeText[] = "ipc: frame exceeds max size";
}  // namespace

constinit const tavisk::Error ErrFrameTooLarge{tavisk::Error::Sentinel<kFrameTooLargeText>{}};

Result<size_t> FdStream::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return SysError("read", errno);
  }
}

tavisk::Error FdStream::Write(std::string_view data) { return SendAll(fd_, data); }

namespace {
// The envelope's keys in field order; a member matches the first key it
// equals, else the first it equals without regard to case.
constexpr std::string_view kKeys[] = {"type", "req_id", "method", "app_id", "manifest_version", "payload", "error"};

int FieldIndex(std::string_view key) {
  for (int f = 0; f < 7; ++f) {
    if (key == kKeys[f]) return f;
  }
  for (int f = 0; f < 7; ++f) {
    if (json::KeyFoldEquals(key, kKeys[f])) return f;
  }
  return -1;
}

tavisk::Error TypeError(json::RawValue v, const char* want, int field) {
  return json::CannotRead(v.kind, std::string(want) + " field \"" + std::string(kKeys[field]) + "\"");
}

// The payload in compact form: `payload` itself when it is a json::Compact,
// else its compaction, kept alive in `*storage`.
Result<std::string_view> compactPayload(const json::RawJson& payload, std::optional<json::Compact>* storage) {
  if (payload.empty() || payload.compact()) return std::string_view(payload.text());
  auto c = json::Compact::From(payload.text());
  if (!c.ok()) return c.error();
  storage->emplace(std::move(c).value());
  return std::string_view((*storage)->text());
}

constexpr std::string_view kTypeKey = "{\"type\":";
constexpr std::string_view kReqIDKey = ",\"req_id\":";
constexpr std::string_view kMethodKey = ",\"method\":";
constexpr std::string_view kAppIDKey = ",\"app_id\":";
constexpr std::string_view kVersionKey = ",\"manifest_version\":";
constexpr std::string_view kPayloadKey = ",\"payload\":";
constexpr std::string_view kErrorKey = ",\"error\":";

// The exact length of the body appendEnvelope writes; it follows the same
// members in the same order.
size_t envelopeSize(const Envelope& env, std::string_view payload) {
  size_t n = kTypeKey.size() + json::StringSize(env.Type) + kReqIDKey.size() + json::StringSize(env.ReqID) + 1;
  if (!env.Method.empty()) n += kMethodKey.size() + json::StringSize(env.Method);
  if (!env.AppID.empty()) n += kAppIDKey.size() + json::StringSize(env.AppID);
  if (env.ManifestVersion != 0) n += kVersionKey.size() + std::to_string(env.ManifestVersion).size();
  if (!payload.empty()) n += kPayloadKey.size() + payload.size();
  if (!env.Error.empty()) n += kErrorKey.size() + json::StringSize(env.Error);
  return n;
}

// Appends the envelope with `payload`, already compact, copied as it is.
void appendEnvelope(std::string* out, const Envelope& env, std::string_view payload) {
  out->append(kTypeKey);
  json::AppendString(out, env.Type);
  out->append(kReqIDKey);
  json::AppendString(out, env.ReqID);
  if (!env.Method.empty()) {
    out->append(kMethodKey);
    json::AppendString(out, env.Method);
  }
  if (!env.AppID.empty()) {
    out->append(kAppIDKey);
    json::AppendString(out, env.AppID);
  }
  if (env.ManifestVersion != 0) {
    out->append(kVersionKey);
    out->append(std::to_string(env.ManifestVersion));
  }
  if (!payload.empty()) {
    out->append(kPayloadKey);
    out->append(payload);
  }
  if (!env.Error.empty()) {
    out->append(kErrorKey);
    json::AppendString(out, env.Error);
  }
  out->push_back('}');
}

}  // namespace

Result<std::string> MarshalEnvelope(const Envelope& env) {
  std::optional<json::Compact> storage;
  auto payload = compactPayload(env.Payload, &storage);
  if (!payload.ok()) return payload.error();
  std::string out;
  out.reserve(envelopeSize(env, *payload));
  appendEnvelope(&out, env, *payload);
  return out;
}

Result<Envelope> UnmarshalEnvelope(std::string_view body) {
  auto top = json::ParseOne(body);
  if (!top.ok()) return top.error();
  Envelope env;
  if (top->kind == json::Kind::kNull) return env;
  if (top->kind != json::Kind::kObject) {
    return json::CannotRead(top->kind, "an object");
  }
  std::string* strings[7] = {&env.Type, &env.ReqID, &env.Method, &env.AppID, nullptr, nullptr, &env.Error};
  tavisk::Error err = json::ForEachMember(top->bytes, [&](std::string key, json::RawValue v) -> tavisk::Error {
    const int f = FieldIndex(key);
    if (f < 0) return tavisk::Error();
    if (f == 5) {  // payload: any value, its exact bytes; null is the bytes null
      env.Payload = std::string(v.bytes);
      return tavisk::Error();
    }
    if (v.kind == json::Kind::kNull) return tavisk::Error();  // leaves the field as it is
    if (f == 4) {
      if (v.kind != json::Kind::kNumber) return TypeError(v, "integer", f);
      auto n = json::DecodeInt64(v.bytes);
      if (!n.ok()) return tavisk::Error::Wrapf("json: field \"manifest_version\": ", n.error());
      env.ManifestVersion = *n;
      return tavisk::Error();
    }
    if (v.kind != json::Kind::kString) return TypeError(v, "string", f);
    *strings[f] = json::DecodeString(v.bytes);
    return tavisk::Error();
  });
  if (err) return err;
  return env;
}

tavisk::Error WriteFrame(Writer& w, const Envelope& env) {
  std::optional<json::Compact> storage;
  auto payload = compactPayload(env.Payload, &storage);
  if (!payload.ok()) return tavisk::Error::Wrapf("ipc: marshal envelope: ", payload.error());
  // Sized before anything is built: a reply that cannot be sent costs no
  // copy of its payload.
  const size_t size = envelopeSize(env, *payload);
  if (size > MaxFrameSize) return ErrFrameTooLarge;
  std::string body;
  body.reserve(size);
  appendEnvelope(&body, env, *payload);
  const auto n = static_cast<uint32_t>(body.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  if (tavisk::Error e = w.Write(std::string_view(header, 4)); e) {
    return tavisk::Error::Wrapf("ipc: write length: ", e);
  }
  if (tavisk::Error e = w.Write(body); e) return tavisk::Error::Wrapf("ipc: write body: ", e);
  return tavisk::Error();
}

namespace {
// The body of one incoming frame: exactly the announced length, left
// uninitialised so that its pages become resident only as the peer's bytes
// arrive (a peer that announces 1 MiB and sends one byte costs one page,
// not 1 MiB). Large bodies get a mapping of their own, returned to the
// system the moment the frame is decoded or the connection ends; small
// ones come from malloc.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { reset(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  tavisk::Error Allocate(size_t n) {
    reset();
    if (n >= kMapBytes) {
      void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return SysError("mmap", errno);
      data_ = static_cast<char*>(p);
      mapped_ = true;
    } else {
      data_ = static_cast<char*>(std::malloc(n));
      if (data_ == nullptr) return SysError("malloc", ENOMEM);
    }
    size_ = n;
    return tavisk::Error();
  }
  char* data() const { return data_; }

 private:
  // Below this a mapping costs more than it saves.
  static constexpr size_t kMapBytes = 64 * 1024;
  void reset() {
    if (data_ == nullptr) return;
    if (mapped_) {
      ::munmap(data_, size_);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Reads exactly len bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends after some.
tavisk::Error ReadFull(Reader& r, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    auto n = r.Read(buf + got, len - got);
    if (!n.ok()) return n.error();
    if (*n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += *n;
  }
  return tavisk::Error();
}
}  // namespace

Result<Envelope> ReadFrame(Reader& r) {
  unsigned char header[4];
  if (tavisk::Error e = ReadFull(r, reinterpret_cast<char*>(header), 4); e) return e;
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                     uint32_t{header[3]};
  if (n == 0) return tavisk::Error::New("ipc: zero-length frame");
  if (n > MaxFrameSize) return ErrFrameTooLarge;
  BodyBuffer body;
  if (tavisk::Error e = body.Allocate(n); e) return tavisk::Error::Wrapf("ipc: read body: ", e);
  if (tavisk::Error e = ReadFull(r, body.data(), n); e) return tavisk::Error::Wrapf("ipc: read body: ", e);
  auto env = UnmarshalEnvelope(std::string_view(body.data(), n));
  if (!env.ok()) return tavisk::Error::Wrapf("ipc: unmarshal envelope: ", env.error());
  return env;
}

}  // namespace tavisk::ipc
