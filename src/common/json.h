// The JSON rules of the adapter, in one module.
//
// Reading: a text must hold exactly one value with optional white space
// around it; strings have their escapes decoded (surrogate pairs included)
// and each byte that is not part of valid UTF-8 becomes U+FFFD; nesting is
// bounded at kMaxDepth levels and the scanner is iterative, so no input can
// exhaust the stack. Records are read with ObjectDecoder: keys match a field
// exactly, else without regard to letter case; a later duplicate wins; null
// leaves a field as it is; a value of the wrong type fails the whole read.
//
// Writing: compact, with "<", ">", "&", U+2028 and U+2029 escaped, control
// characters as short escapes or \u00xx, and U+FFFD for invalid bytes.
//
// Compact values: a Compact holds one value that is known to be well formed
// and in the writer's compact form, so whoever passes it on (the frame
// writer) copies it without looking at it again. Only the compactor
// (Compact::From, one pass that checks and rewrites together) and Builder
// make one. RawJson is what an envelope carries: a Compact, or text of no
// known form that the frame writer still checks and compacts.
//
// The free functions are pure functions of their arguments and safe to call
// from any number of threads; the types say their own rules. The files:
// json_scan.cc (the one pass that checks, visits or compacts), json_walk.cc
// (whole texts, members and elements), json_decode.cc (string and integer
// literals), json_object.cc (ObjectDecoder and the key-match rule),
// json_error.cc (the error texts) and json_write.cc (escaping, Compact,
// Builder).
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavisk::json {

// The fuzz targets build with a much lower limit (TAVISK_JSON_MAX_DEPTH) so
// that short inputs reach it; everything else uses the default.
#ifndef TAVISK_JSON_MAX_DEPTH
#define TAVISK_JSON_MAX_DEPTH 10000
#endif
inline constexpr int kMaxDepth = TAVISK_JSON_MAX_DEPTH;

enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// A value that was scanned and found well formed, not decoded: its kind and
// its exact bytes (a view into the text it came from).
struct RawValue {
  Kind kind = Kind::kNull;
  std::string_view bytes;
};

// Reads `text` as exactly one well-formed JSON value (RFC 8259) with
// optional white space around it, nesting at most kMaxDepth deep; bytes
// inside strings that are not valid UTF-8 pass. The returned view excludes
// the surrounding white space.
Result<RawValue> ParseOne(std::string_view text);

// Watches the top of a value while Walk reads it. The views point into the
// text being read. Every call does nothing unless overridden.
class Visitor {
 public:
  virtual ~Visitor() = default;
  // A member of the top-level object begins: its key as written, quotes
  // included (DecodeString gives the key).
  virtual void Key(std::string_view /*literal*/) {}
  // A member of the top-level object, read whole; its key is the last one
  // Key gave.
  virtual void Member(RawValue /*value*/) {}
  // An element of the top-level array, read whole.
  virtual void Element(RawValue /*value*/) {}
  // A value one level further in, read whole: an element of a member (or
  // element) that is an array, or a member's value of one that is an object,
  // as `container` says. It comes before the Member or Element holding it.
  virtual void Inner(Kind /*container*/, RawValue /*value*/) {}
};

// Reads `text` as ParseOne does, in the same single pass, and tells `visit`
// what it reads at the top of the value as it goes. A text that turns out
// not to be well formed fails as ParseOne fails; `visit` may have been told
// about its beginning by then.
Result<RawValue> Walk(std::string_view text, Visitor& visit);

// Visits the members of a well-formed object in order, keys decoded. Stops
// calling `fn` at, and returns, the first error it returns. The adapter's
// own objects are read with Walk or ObjectDecoder; this is for the fuzz
// targets' checks and the tests, which look at every member.
Error ForEachMember(std::string_view object, const std::function<Error(std::string key, RawValue value)>& fn);
// Visits the elements of a well-formed array in order.
Error ForEachElement(std::string_view array, const std::function<Error(RawValue value)>& fn);

// The content of a well-formed string literal (quotes included in `literal`).
std::string DecodeString(std::string_view literal);
// The same content appended to `out`.
void AppendDecodedString(std::string* out, std::string_view literal);
// A well-formed number literal as a signed 64-bit integer: no fraction, no
// exponent, within range.
Result<int64_t> DecodeInt64(std::string_view literal);

// True when `key` names `field` without regard to letter case. `field` is a
// lower-case ASCII key such as "req_id".
bool KeyFoldEquals(std::string_view key, std::string_view field);

// The key-match rule of every record read (ObjectDecoder, the envelope): a
// member's key names the first of `count` fields whose name, `name(i)`, it
// equals, else the first it equals without regard to case. -1 for none.
template <typename NameAt>
int MatchKey(std::string_view key, size_t count, const NameAt& name) {
  for (size_t i = 0; i < count; ++i) {
    if (key == name(i)) return static_cast<int>(i);
  }
  for (size_t i = 0; i < count; ++i) {
    if (KeyFoldEquals(key, name(i))) return static_cast<int>(i);
  }
  return -1;
}

// Appends `s` as a quoted JSON string with the adapter's escaping.
void AppendString(std::string* out, std::string_view s);
// The number of bytes AppendString appends for `s`, found without writing.
size_t StringSize(std::string_view s);
// Appends the well-formedness-checked `raw` in compact form: white space
// outside strings removed, "<", ">", "&", U+2028, U+2029 and invalid UTF-8
// inside strings escaped, everything else unchanged. Nothing is appended on
// error.
Error AppendCompact(std::string* out, std::string_view raw);

// One JSON value, well formed and in the compact form AppendCompact writes.
// A plain value type: copies are independent and may be read from any
// number of threads.
class Compact {
 public:
  // Checks `text` as exactly one value with optional white space around it
  // and returns its compact form; the errors are those of ParseOne.
  static Result<Compact> From(std::string_view text);
  // The same for a `text` that is a view into `*buffer`. When the value is
  // already compact, `*buffer` itself is moved into the result and cut to
  // the value in place: no copy of what may be megabytes of program output.
  // Otherwise, and on error, `*buffer` is left as it was.
  static Result<Compact> FromBuffer(std::string* buffer, std::string_view text);

  const std::string& text() const { return text_; }
  size_t size() const { return text_.size(); }
  // Read as the plain text wherever a string is wanted.
  operator const std::string&() const { return text_; }  // NOLINT(google-explicit-constructor)
  // Hands the bytes over; the guarantee goes with the type.
  std::string Release() && { return std::move(text_); }

 private:
  friend class Builder;
  explicit Compact(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Writes one value in compact form from calls that give its structure;
// strings are escaped as AppendString does, so the result needs no check.
// A call out of place (a member without a key, a key outside an object, an
// unclosed container, a second top-level value) is a bug in the caller and
// aborts the process. One builder per value; not thread-safe.
class Builder {
 public:
  // `reserve`: the expected size, to allocate once.
  explicit Builder(size_t reserve = 0) { out_.reserve(reserve); }
  Builder& BeginObject();
  Builder& EndObject();
  Builder& BeginArray();
  Builder& EndArray();
  Builder& Key(std::string_view key);
  Builder& String(std::string_view s);
  Builder& Int(int64_t n);
  Builder& Bool(bool b);
  // The value written, once complete.
  Compact Finish() &&;

 private:
  void beforeValue();
  void afterValue();
  std::string out_;
  std::string open_;       // '{' or '[' for each open container
  bool first_ = true;      // the innermost container has no member yet
  bool want_key_ = false;  // inside an object, a key comes next
  bool done_ = false;      // the top-level value is complete
};

// A raw JSON value as an envelope carries it: either a Compact, or text of
// no known form (a request's payload exactly as it stood in its frame, or a
// handler's plain string), which the frame writer checks and compacts. The
// empty text means no value. A plain value type.
class RawJson {
 public:
  RawJson() = default;
  RawJson(std::string text) : text_(std::move(text)) {}                          // NOLINT(google-explicit-constructor)
  RawJson(const char* text) : text_(text) {}                                     // NOLINT(google-explicit-constructor)
  RawJson(Compact value) : text_(std::move(value).Release()), compact_(true) {}  // NOLINT
  // A Compact that stays with its owner: every copy refers to the same
  // immutable bytes (a document answered from memory is never copied).
  static RawJson Shared(std::shared_ptr<const Compact> value) {
    RawJson r;
    r.shared_ = std::move(value);
    r.compact_ = true;
    return r;
  }

  const std::string& text() const { return shared_ ? shared_->text() : text_; }
  // True only for a value that came from a Compact.
  bool compact() const { return compact_; }
  bool empty() const { return text().empty(); }
  size_t size() const { return text().size(); }
  operator std::string_view() const { return text(); }  // NOLINT(google-explicit-constructor)

  // Equal bytes, whatever is known about them.
  friend bool operator==(const RawJson& a, std::string_view b) { return a.text() == b; }

 private:
  std::string text_;
  std::shared_ptr<const Compact> shared_;  // when set, the bytes; text_ is empty
  bool compact_ = false;
};

// The text, for messages and test output.
std::ostream& operator<<(std::ostream& os, const RawJson& v);

// Name of a kind for messages ("string", "number", ...).
const char* KindName(Kind k);
// The cause of every read that meets a value of the wrong kind:
// "json: cannot read <kind> into <into>", e.g. into `string field "req_id"`,
// `an object` or `an element of "assets"`.
Error CannotRead(Kind got, std::string_view into);
// The errors of a record's field `key`: a value of the wrong kind for a
// `want` field ("json: cannot read number into string field \"req_id\""),
// and a value of the right kind that does not decode ("json: field
// \"manifest_version\": <cause>").
Error FieldTypeError(Kind got, std::string_view want, std::string_view key);
Error FieldError(std::string_view key, const Error& cause);

// Reads an object into fields by the reading rules. Bind the fields, then
// call Decode; each member is matched to a field by MatchKey, in the order
// the fields were bound. Not thread-safe; one decoder per read.
class ObjectDecoder {
 public:
  void String(std::string_view key, std::string* dst);
  void Int64(std::string_view key, int64_t* dst);
  // The value's exact bytes; null gives the four bytes null.
  void Raw(std::string_view key, std::string* dst);
  // A list of strings; a null element becomes the empty string; a null list
  // empties the list.
  void StringList(std::string_view key, std::vector<std::string>* dst);
  // Anything else: `fn` gets each non-null value of the member.
  void Custom(std::string_view key, std::function<Error(RawValue)> fn);

  // Decodes a well-formed value: an object fills the fields, null fills
  // nothing, any other kind fails.
  Error Decode(RawValue value) const;
  // Reads `text` (exactly one value) and decodes it, in one pass.
  Error DecodeText(std::string_view text) const;

 private:
  struct Field {
    std::string key;
    bool raw_null;  // whether null reaches fn
    std::function<Error(RawValue)> fn;
  };
  std::vector<Field> fields_;
};

}  // namespace tavisk::json
