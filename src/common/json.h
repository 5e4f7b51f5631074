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
// Everything here is a pure function of its arguments and safe to call from
// any number of threads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavisk::json {

inline constexpr int kMaxDepth = 10000;

enum class Kind { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// A value that was scanned and found well formed, not decoded: its kind and
// its exact bytes (a view into the text it came from).
struct RawValue {
  Kind kind = Kind::kNull;
  std::string_view bytes;
};

// Reads `text` as exactly one JSON value with optional white space around it.
// The returned view excludes the surrounding white space.
Result<RawValue> ParseOne(std::string_view text);

// True when `text` is exactly one well-formed value (RFC 8259), nesting at
// most kMaxDepth deep. Bytes inside strings that are not valid UTF-8 pass.
bool Valid(std::string_view text);

// Visits the members of a well-formed object in order, keys decoded. Stops
// at, and returns, the first error `fn` returns.
Error ForEachMember(std::string_view object,
                    const std::function<Error(std::string key, RawValue value)>& fn);
// Visits the elements of a well-formed array in order.
Error ForEachElement(std::string_view array, const std::function<Error(RawValue value)>& fn);

// The content of a well-formed string literal (quotes included in `literal`).
std::string DecodeString(std::string_view literal);
// A well-formed number literal as a signed 64-bit integer: no fraction, no
// exponent, within range.
Result<int64_t> DecodeInt64(std::string_view literal);

// True when `key` names `field` without regard to letter case. `field` is a
// lower-case ASCII key such as "req_id".
bool KeyFoldEquals(std::string_view key, std::string_view field);

// Appends `s` as a quoted JSON string with the adapter's escaping.
void AppendString(std::string* out, std::string_view s);
// Appends the well-formedness-checked `raw` in compact form: white space
// outside strings removed, "<", ">", "&", U+2028, U+2029 and invalid UTF-8
// inside strings escaped, everything else unchanged. Nothing is appended on
// error.
Error AppendCompact(std::string* out, std::string_view raw);

// Name of a kind for messages ("string", "number", ...).
const char* KindName(Kind k);

// Reads an object into fields by the reading rules. Bind the fields, then
// call Decode; each member is matched to the field with the same key, or
// failing that to the first whose key matches without regard to case.
// Not thread-safe; one decoder per read.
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
  // Parses `text` (exactly one value) and decodes it.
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
