// The error texts of the JSON module: the scanner's, and the one cause of
// every read that meets a value of the wrong kind.
#include <string>

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"

namespace tavisk::json {
namespace {

// A byte as the texts name it: 'x' when printable ASCII, else byte 0xNN.
std::string describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20 || b >= 0x7F) {
    std::string s = "byte 0x";
    AppendHexByte(&s, b);
    return s;
  }
  return std::string{'\'', c, '\''};
}

}  // namespace

Error unexpectedEnd() { return Error::New("json: unexpected end of input"); }

Error invalidChar(char c, std::string_view where) {
  std::string msg = "json: invalid character ";
  msg += describe(c);
  msg += ' ';
  msg += where;
  return Error::New(std::move(msg));
}

Error invalidEscape(char c) { return Error::New("json: invalid escape " + describe(c) + " in a string"); }

Error tooDeep() { return Error::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kFalse:
    case Kind::kTrue: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

Error FieldTypeError(Kind got, std::string_view want, std::string_view key) {
  return CannotRead(got, std::string(want) + " field \"" + std::string(key) + "\"");
}

Error FieldError(std::string_view key, const Error& cause) {
  return Error::Wrapf("json: field \"" + std::string(key) + "\": ", cause);
}

Error CannotRead(Kind got, std::string_view into) {
  std::string msg = "json: cannot read ";
  msg += KindName(got);
  msg += " into ";
  msg += into;
  return Error::New(std::move(msg));
}

}  // namespace tavisk::json
