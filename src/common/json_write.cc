// The writing half of the JSON rules: string escaping, compact values and
// the builder. Compacting shares its pass with the scanner (json_scan.cc).
#include <cstdio>
#include <cstdlib>
#include <ostream>

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"

namespace tavisk::json {
namespace {

// Walks `s` by the string escaping rules (quotes excluded) and hands `sink`
// the runs of bytes that stay as they are, sink.Run(p, n), and the escapes,
// sink.Lit(text). AppendString writes what it is handed, StringSize counts
// it: one walk, so the two cannot disagree.
template <typename Sink>
void escapeString(std::string_view s, Sink& sink) {
  // Two indices drive the walk: i is the byte being examined and start is the first byte not yet
  // handed to the sink. The bytes between them go out as one Run only when an escape or the end of
  // the string forces a flush.
  size_t i = 0;
  size_t start = 0;  // start of the pending run of bytes copied as they are
  auto flush = [&](size_t upto) {
    if (upto > start) sink.Run(s.data() + start, upto - start);
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // ASCII bytes stay as they are, except controls below 0x20, the quote, the backslash and <, >
    // and &.
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': sink.Lit("\\\""); break;
        case '\\': sink.Lit("\\\\"); break;
        case '\n': sink.Lit("\\n"); break;
        case '\r': sink.Lit("\\r"); break;
        case '\t': sink.Lit("\\t"); break;
        case '\b': sink.Lit("\\b"); break;
        case '\f': sink.Lit("\\f"); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHexDigits[b >> 4], kHexDigits[b & 15]};
          sink.Lit(std::string_view(esc, 6));
        }
      }
      start = ++i;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      flush(i);
      sink.Lit("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are escaped as well; every other multibyte character stays in the pending
    // run.
    if (cp == 0x2028 || cp == 0x2029) {
      flush(i);
      sink.Lit(cp == 0x2028 ? "\\u2028" : "\\u2029");
      i += n;
      start = i;
      continue;
    }
    i += n;
  }
  // For a string that needs no escapes, this is the only call to the sink, and it hands over the
  // whole input.
  flush(i);
}

struct appendSink {
  std::string* out;
  void Run(const char* p, size_t n) { out->append(p, n); }
  void Lit(std::string_view text) { out->append(text); }
};

struct countSink {
  size_t n = 0;
  void Run(const char*, size_t k) { n += k; }
  void Lit(std::string_view text) { n += text.size(); }
};

[[noreturn]] void builderMisuse(const char* what) {
  std::fprintf(stderr, "json::Builder: %s\n", what);
  std::abort();
}

}  // namespace

void AppendString(std::string* out, std::string_view s) {
  out->push_back('"');
  appendSink sink{out};
  escapeString(s, sink);
  out->push_back('"');
}

size_t StringSize(std::string_view s) {
  countSink sink;
  escapeString(s, sink);
  // The 2 counts the quotes that AppendString adds. For example, a\nb counts 1+2+1 = 4, so the
  // result is 6.
  return sink.n + 2;
}

Error AppendCompact(std::string* out, std::string_view raw) {
  // On error the string is cut back to this length. A failed append then leaves *out as it was,
  // even though scanCompact may have written a partial form.
  const size_t mark = out->size();
  std::string_view value;
  bool changed = false;
  if (Error e = scanCompact(raw, out, &value, &changed); e) {
    out->resize(mark);
    return e;
  }
  if (!changed) out->append(value);
  return Error();
}

Result<Compact> Compact::From(std::string_view text) {
  std::string out;
  std::string_view value;
  bool changed = false;
  RETURN_IF_ERROR(scanCompact(text, &out, &value, &changed));
  if (!changed) out.assign(value);
  return Compact(std::move(out));
}

Result<Compact> Compact::FromBuffer(std::string* buffer, std::string_view text) {
  std::string out;
  std::string_view value;
  bool changed = false;
  RETURN_IF_ERROR(scanCompact(text, &out, &value, &changed));
  if (changed) return Compact(std::move(out));
  // value must point into *buffer. The buffer is cut to end where the value ends and its leading
  // white space is erased, then it is moved into the result; *buffer is left moved-from.
  const auto lead = static_cast<size_t>(value.data() - buffer->data());
  const size_t len = value.size();
  buffer->resize(lead + len);
  buffer->erase(0, lead);
  return Compact(std::move(*buffer));
}

// Inside an object, Key has already written the comma and cleared want_key_. Inside an array,
// every element except the first gets a comma here.
void Builder::beforeValue() {
  if (done_) builderMisuse("a second top-level value");
  if (open_.empty()) return;
  if (open_.back() == '{') {
    if (want_key_) builderMisuse("an object member without a key");
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void Builder::afterValue() {
  if (open_.empty()) {
    done_ = true;
  } else if (open_.back() == '{') {
    want_key_ = true;
  }
}

Builder& Builder::BeginObject() {
  beforeValue();
  out_.push_back('{');
  open_.push_back('{');
  first_ = true;
  want_key_ = true;
  return *this;
}

Builder& Builder::EndObject() {
  if (open_.empty() || open_.back() != '{' || !want_key_) builderMisuse("EndObject out of place");
  out_.push_back('}');
  open_.pop_back();
  // The closed container is itself an item of its parent, so the parent's next item needs a comma.
  first_ = false;
  afterValue();
  return *this;
}

Builder& Builder::BeginArray() {
  beforeValue();
  out_.push_back('[');
  open_.push_back('[');
  first_ = true;
  return *this;
}

Builder& Builder::EndArray() {
  if (open_.empty() || open_.back() != '[') builderMisuse("EndArray out of place");
  out_.push_back(']');
  open_.pop_back();
  first_ = false;
  afterValue();
  return *this;
}

Builder& Builder::Key(std::string_view key) {
  if (open_.empty() || open_.back() != '{' || !want_key_) builderMisuse("a key outside an object");
  // Key writes the member's comma itself, which is why beforeValue writes none inside an object.
  if (!first_) out_.push_back(',');
  first_ = false;
  AppendString(&out_, key);
  out_.push_back(':');
  want_key_ = false;
  return *this;
}

Builder& Builder::String(std::string_view s) {
  beforeValue();
  AppendString(&out_, s);
  afterValue();
  return *this;
}

Builder& Builder::Int(int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  afterValue();
  return *this;
}

Builder& Builder::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  afterValue();
  return *this;
}

// Finish aborts unless exactly one complete top-level value was written; for example, it aborts
// after BeginArray without a matching EndArray.
Compact Builder::Finish() && {
  if (!done_) builderMisuse("Finish before the value is complete");
  return Compact(std::move(out_));
}

std::ostream& operator<<(std::ostream& os, const RawJson& v) { return os << v.text(); }

}  // namespace tavisk::json
