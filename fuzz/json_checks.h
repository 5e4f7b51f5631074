// The properties of the JSON reader, the validity test and the compact
// re-emission, shared by the json and json_depth targets: ParseOne, Walk and
// the compactor accept the same texts, and what Walk hands a visitor is each
// a well-formed value of the kind it names; compact output is valid and a fixpoint; every decoded string
// is valid UTF-8; AppendString of any bytes reads back as a string, equal
// to the input when the input was valid UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/text.h"
#include "fuzz_check.h"

namespace fuzzjson {

namespace json = tavisk::json;

inline bool validUtf8(std::string_view s) {
  while (!s.empty()) {
    char32_t cp;
    size_t n = tavisk::DecodeUtf8(s, &cp);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Decodes every string of a well-formed value (keys included), a bounded
// depth down.
inline void checkStrings(json::RawValue v, int depth) {
  if (v.kind == json::Kind::kString) {
    FUZZ_CHECK(validUtf8(json::DecodeString(v.bytes)));
  } else if (depth > 0 && v.kind == json::Kind::kArray) {
    FUZZ_CHECK(!json::ForEachElement(v.bytes, [&](json::RawValue e) {
      checkStrings(e, depth - 1);
      return tavisk::Error();
    }));
  } else if (depth > 0 && v.kind == json::Kind::kObject) {
    FUZZ_CHECK(!json::ForEachMember(v.bytes, [&](std::string key, json::RawValue e) {
      FUZZ_CHECK(validUtf8(key));
      checkStrings(e, depth - 1);
      return tavisk::Error();
    }));
  }
}

// Checks each value Walk hands over as a value of its own.
class subValues : public json::Visitor {
 public:
  void Member(json::RawValue v) override { check(v); }
  void Element(json::RawValue v) override { check(v); }
  void Inner(json::Kind container, json::RawValue v) override {
    FUZZ_CHECK(container == json::Kind::kArray || container == json::Kind::kObject);
    check(v);
  }

 private:
  static void check(json::RawValue v) {
    auto again = json::ParseOne(v.bytes);
    FUZZ_CHECK(again.ok() && again->kind == v.kind && again->bytes == v.bytes);
  }
};

// Returns whether `text` is one valid JSON value. Strings are decoded down
// to `strings_depth` levels: each level rescans its value, and any string
// the decoder can meet fits in the first few.
inline bool checkValue(std::string_view text, int strings_depth = 4) {
  auto v = json::ParseOne(text);
  subValues visit;
  auto walked = json::Walk(text, visit);
  FUZZ_CHECK(walked.ok() == v.ok());
  if (v.ok()) FUZZ_CHECK(walked->kind == v->kind && walked->bytes == v->bytes);
  std::string compact;
  tavisk::Error cerr = json::AppendCompact(&compact, text);
  FUZZ_CHECK(cerr.ok() == v.ok());
  if (v.ok()) {
    checkStrings(*v, strings_depth);
    auto cv = json::ParseOne(compact);
    FUZZ_CHECK(cv.ok() && cv->kind == v->kind && cv->bytes.size() == compact.size());
    FUZZ_CHECK(validUtf8(compact));
    std::string twice;
    FUZZ_CHECK(!json::AppendCompact(&twice, compact));
    FUZZ_CHECK(twice == compact);
  } else {
    FUZZ_CHECK(compact.empty());
  }
  // The value type agrees with the appending form, and so does the variant
  // that takes over its buffer.
  auto cv = json::Compact::From(text);
  FUZZ_CHECK(cv.ok() == v.ok());
  if (cv.ok()) FUZZ_CHECK(cv->text() == compact);
  std::string buffer(text);
  auto bv = json::Compact::FromBuffer(&buffer, buffer);
  FUZZ_CHECK(bv.ok() == v.ok());
  if (bv.ok()) FUZZ_CHECK(bv->text() == compact);
  return v.ok();
}

inline void checkQuoted(std::string_view text) {
  std::string quoted;
  json::AppendString(&quoted, text);
  FUZZ_CHECK(json::StringSize(text) == quoted.size());
  auto sv = json::ParseOne(quoted);
  FUZZ_CHECK(sv.ok() && sv->kind == json::Kind::kString && sv->bytes.size() == quoted.size());
  std::string back = json::DecodeString(quoted);
  FUZZ_CHECK(validUtf8(back));
  if (validUtf8(text)) FUZZ_CHECK(back == text);
}

}  // namespace fuzzjson
