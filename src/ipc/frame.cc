#include "ipc/frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/sys.h"

namespace tavisk::ipc {

namespace {
constexpr char kFrameTooLargeText[] = "ipc: frame exceeds max size";
}  // namespace

constinit const tavisk::Error ErrFrameTooLarge{tavisk::Error::Sentinel<kFrameTooLargeText>{}};

Result<size_t> FdStream::Read(char* buf, size_t len) { return sys::Read(fd_, buf, len); }

tavisk::Error FdStream::Write(std::string_view data) { return SendAll(fd_, data); }

tavisk::Error Writer::WriteParts(std::span<const std::string_view> parts, size_t* written) {
  *written = 0;
  for (std::string_view p : parts) {
    RETURN_IF_ERROR(Write(p));
    *written += p.size();
  }
  return tavisk::Error();
}

tavisk::Error FdStream::WriteParts(std::span<const std::string_view> parts, size_t* written) {
  return SendAll(fd_, parts, written);
}

namespace {

// The envelope's members, in the order they are written. Reading matches a
// member's key against these names by json::MatchKey.
enum class shape {
  kString,   // written when `always` or not empty; null leaves it as it is
  kInt,      // ManifestVersion: written when not zero; null leaves it
  kPayload,  // any value, its exact bytes (null is the bytes null); written when not empty
};
struct envelopeField {
  std::string_view name;
  shape of;
  bool always;
  std::string Envelope::*text;  // kString only
};
constexpr envelopeField kFields[] = {
    {"type", shape::kString, true, &Envelope::Type},      {"req_id", shape::kString, true, &Envelope::ReqID},
    {"method", shape::kString, false, &Envelope::Method}, {"app_id", shape::kString, false, &Envelope::AppID},
    {"manifest_version", shape::kInt, false, nullptr},    {"payload", shape::kPayload, false, nullptr},
    {"error", shape::kString, false, &Envelope::Error},
};

// Walks the members that `env` writes, in order, with `payload` (already
// compact) for its payload, and hands `sink` each key and value:
// sink.Key(first, name), then sink.String(s), sink.Int(n) or sink.Raw(json),
// and sink.End() after the last. envelopeSize counts what appendEnvelope
// writes: one walk, so the two cannot disagree.
template <typename Sink>
void walkEnvelope(const Envelope& env, std::string_view payload, Sink& sink) {
  bool first = true;
  for (const envelopeField& f : kFields) {
    switch (f.of) {
      case shape::kString: {
        const std::string& s = env.*f.text;
        if (!f.always && s.empty()) continue;
        sink.Key(first, f.name);
        sink.String(s);
        break;
      }
      case shape::kInt:
        if (env.ManifestVersion == 0) continue;
        sink.Key(first, f.name);
        sink.Int(env.ManifestVersion);
        break;
      case shape::kPayload:
        if (payload.empty()) continue;
        sink.Key(first, f.name);
        sink.Raw(payload);
        break;
    }
    first = false;
  }
  sink.End();
}

// Appends the envelope's text to `out`. With `after_payload` set, the
// payload is not copied: it is kept in `payload`, and what follows it goes
// to `after_payload`.
struct appendSink {
  std::string* out;
  std::string* after_payload = nullptr;
  std::string_view payload{};
  void Key(bool first, std::string_view name) {
    out->push_back(first ? '{' : ',');
    out->push_back('"');
    out->append(name);
    out->append("\":");
  }
  void String(std::string_view s) { json::AppendString(out, s); }
  void Int(int64_t n) { out->append(std::to_string(n)); }
  void Raw(std::string_view json) {
    if (after_payload == nullptr) {
      out->append(json);
      return;
    }
    payload = json;
    out = after_payload;
  }
  void End() { out->push_back('}'); }
};

struct sizeSink {
  size_t n = 0;
  void Key(bool, std::string_view name) { n += name.size() + 4; }
  void String(std::string_view s) { n += json::StringSize(s); }
  void Int(int64_t v) { n += std::to_string(v).size(); }
  void Raw(std::string_view json) { n += json.size(); }
  void End() { n += 1; }
};

size_t envelopeSize(const Envelope& env, std::string_view payload) {
  sizeSink sink;
  walkEnvelope(env, payload, sink);
  return sink.n;
}

void appendEnvelope(std::string* out, const Envelope& env, std::string_view payload) {
  appendSink sink{.out = out};
  walkEnvelope(env, payload, sink);
}

// The payload in compact form: `payload` itself when it is a json::Compact,
// else its compaction, kept alive in `*storage`.
Result<std::string_view> compactPayload(const json::RawJson& payload, std::optional<json::Compact>* storage) {
  if (payload.empty() || payload.compact()) return std::string_view(payload.text());
  storage->emplace(TRY(json::Compact::From(payload.text())));
  return std::string_view((*storage)->text());
}

// One member's value into its field by the reading rules.
tavisk::Error readField(Envelope* env, const envelopeField& f, json::RawValue v) {
  if (f.of == shape::kPayload) {
    env->Payload = std::string(v.bytes);
    return tavisk::Error();
  }
  if (v.kind == json::Kind::kNull) return tavisk::Error();
  if (f.of == shape::kInt) {
    if (v.kind != json::Kind::kNumber) return json::FieldTypeError(v.kind, "integer", f.name);
    auto n = json::DecodeInt64(v.bytes);
    if (!n.ok()) return json::FieldError(f.name, n.error());
    env->ManifestVersion = *n;
    return tavisk::Error();
  }
  if (v.kind != json::Kind::kString) return json::FieldTypeError(v.kind, "string", f.name);
  env->*f.text = json::DecodeString(v.bytes);
  return tavisk::Error();
}

// Fills an envelope as the scan of its body goes by its members; the first
// failure stops the filling.
class envelopeReader : public json::Visitor {
 public:
  explicit envelopeReader(Envelope* env) : env_(env) {}
  void Key(std::string_view literal) override { key_ = literal; }
  void Member(json::RawValue v) override {
    if (err_) return;
    const std::string key = json::DecodeString(key_);
    const int f = json::MatchKey(key, std::size(kFields), [](size_t i) { return kFields[i].name; });
    if (f >= 0) err_ = readField(env_, kFields[f], v);
  }
  tavisk::Error err() const { return err_; }

 private:
  Envelope* env_;
  std::string_view key_;
  tavisk::Error err_;
};

}  // namespace

Result<std::string> MarshalEnvelope(const Envelope& env) {
  std::optional<json::Compact> storage;
  const std::string_view payload = TRY(compactPayload(env.Payload, &storage));
  std::string out;
  out.reserve(envelopeSize(env, payload));
  appendEnvelope(&out, env, payload);
  return out;
}

Result<Envelope> UnmarshalEnvelope(std::string_view body) {
  Envelope env;
  envelopeReader reader(&env);
  const json::RawValue top = TRY(json::Walk(body, reader));
  if (top.kind == json::Kind::kNull) return env;
  if (top.kind != json::Kind::kObject) return json::CannotRead(top.kind, "an object");
  RETURN_IF_ERROR(reader.err());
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
  // The header and the members before the payload, the payload where it
  // lies, and the members after it: three parts of one send.
  const auto n = static_cast<uint32_t>(size);
  std::string head = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                      static_cast<char>(n)};
  head.reserve(FrameHeaderSize + size - payload->size());
  std::string tail;
  appendSink sink{.out = &head, .after_payload = &tail};
  walkEnvelope(env, *payload, sink);
  const std::string_view parts[] = {head, sink.payload, tail};
  size_t written = 0;
  if (tavisk::Error e = w.WriteParts(parts, &written); e) {
    if (written < FrameHeaderSize) return tavisk::Error::Wrapf("ipc: write length: ", e);
    return tavisk::Error::Wrapf("ipc: write body: ", e);
  }
  return tavisk::Error();
}

namespace {
// The body of one incoming frame: exactly the announced length, left
// uninitialised so that its pages become resident only as the peer's bytes
// arrive (a peer that announces 1 MiB and sends one byte costs one page,
// not 1 MiB). Large bodies get a mapping of their own, returned to the
// system the moment the frame is decoded or the connection ends; small
// ones come from malloc, and the smallest (most requests) lie in the buffer
// itself, on the reading thread's stack.
class bodyBuffer {
 public:
  bodyBuffer() = default;
  ~bodyBuffer() { reset(); }
  bodyBuffer(const bodyBuffer&) = delete;
  bodyBuffer& operator=(const bodyBuffer&) = delete;

  tavisk::Error Allocate(size_t n) {
    reset();
    if (n <= sizeof inline_) {
      data_ = inline_;
    } else if (n >= kMapBytes) {
      void* p = TRY(sys::Mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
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
    } else if (data_ != inline_) {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
  }
  char* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  char inline_[1024];
};

// Reads exactly len bytes: ErrEOF when the stream ends before the first,
// ErrUnexpectedEOF when it ends after some.
tavisk::Error readFull(Reader& r, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const size_t n = TRY(r.Read(buf + got, len - got));
    if (n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    got += n;
  }
  return tavisk::Error();
}
}  // namespace

Result<Envelope> ReadFrame(Reader& r) {
  unsigned char header[FrameHeaderSize];
  RETURN_IF_ERROR(readFull(r, reinterpret_cast<char*>(header), FrameHeaderSize));
  const uint32_t n =
      (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (n == 0) return tavisk::Error::New("ipc: zero-length frame");
  if (n > MaxFrameSize) return ErrFrameTooLarge;
  bodyBuffer body;
  if (tavisk::Error e = body.Allocate(n); e) return tavisk::Error::Wrapf("ipc: read body: ", e);
  if (tavisk::Error e = readFull(r, body.data(), n); e) return tavisk::Error::Wrapf("ipc: read body: ", e);
  auto env = UnmarshalEnvelope(std::string_view(body.data(), n));
  if (!env.ok()) return tavisk::Error::Wrapf("ipc: unmarshal envelope: ", env.error());
  return env;
}

}  // namespace tavisk::ipc
