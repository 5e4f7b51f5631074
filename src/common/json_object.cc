// ObjectDecoder and the key-match rule it shares with every record read.
#include <string>
#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace tavisk::json {
bool KeyFoldEquals(std::string_view key, std::string_view field) {
  size_t i = 0;
  size_t j = 0;
  while (i < key.size() && j < field.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(key.substr(i), &cp);
    if (n == 0) return false;
    i += n;
    if (cp >= 'A' && cp <= 'Z') cp = cp - 'A' + 'a';
    if (cp == 0x212A) cp = 'k';  // KELVIN SIGN folds to k
    if (cp == 0x017F) cp = 's';  // LATIN SMALL LETTER LONG S folds to s
    char f = field[j++];
    if (f >= 'A' && f <= 'Z') f = static_cast<char>(f - 'A' + 'a');
    if (cp != static_cast<unsigned char>(f)) return false;
  }
  return i == key.size() && j == field.size();
}

void ObjectDecoder::String(std::string_view key, std::string* dst) {
  std::string k(key);
  // The lambda keeps its own copy of the key, so the view passed in need not outlive this call.
  fields_.push_back({k, false, [dst, k](RawValue v) -> Error {
                       // raw_null is false, so a null member never reaches this lambda and *dst
                       // keeps its old value.
                       if (v.kind != Kind::kString) return FieldTypeError(v.kind, "string", k);
                       *dst = DecodeString(v.bytes);
                       return Error();
                     }});
}

void ObjectDecoder::Int64(std::string_view key, int64_t* dst) {
  std::string k(key);
  fields_.push_back({k, false, [dst, k](RawValue v) -> Error {
                       if (v.kind != Kind::kNumber) return FieldTypeError(v.kind, "integer", k);
                       auto n = DecodeInt64(v.bytes);
                       // DecodeInt64 rejects a fraction, an exponent or a value outside 64 bits;
                       // the error is wrapped with the key, and *dst is written only on success.
                       if (!n.ok()) return FieldError(k, n.error());
                       *dst = *n;
                       return Error();
                     }});
}

void ObjectDecoder::Raw(std::string_view key, std::string* dst) {
  // raw_null is true here, so a null member is stored as its bytes, "null".
  fields_.push_back({std::string(key), true, [dst](RawValue v) -> Error {
                       dst->assign(v.bytes);
                       return Error();
                     }});
}

void ObjectDecoder::StringList(std::string_view key, std::vector<std::string>* dst) {
  std::string k(key);
  fields_.push_back({k, true, [dst, k](RawValue v) -> Error {
                       // A null list clears *dst, while a null element becomes an empty string.
                       if (v.kind == Kind::kNull) {
                         dst->clear();
                         return Error();
                       }
                       if (v.kind != Kind::kArray) return FieldTypeError(v.kind, "string list", k);
                       // Items are gathered apart so that a bad element leaves *dst as it was.
                       std::vector<std::string> items;
                       Error e = ForEachElement(v.bytes, [&](RawValue el) -> Error {
                         if (el.kind == Kind::kNull) {
                           items.emplace_back();
                           return Error();
                         }
                         if (el.kind != Kind::kString) return FieldTypeError(el.kind, "string list", k);
                         items.push_back(DecodeString(el.bytes));
                         return Error();
                       });
                       if (e) return e;
                       *dst = std::move(items);
                       return Error();
                     }});
}

void ObjectDecoder::Custom(std::string_view key, std::function<Error(RawValue)> fn) {
  // raw_null is false, so fn never sees a null member.
  fields_.push_back({std::string(key), false, std::move(fn)});
}

Error ObjectDecoder::Decode(RawValue value) const { return DecodeText(value.bytes); }

Error ObjectDecoder::DecodeText(std::string_view text) const {
  // Fills the fields as the members go by, in the pass that checks the
  // text; the first failure stops the filling, and a text that turns out
  // not to be well formed fails with the scanner's error all the same.
  class fill : public Visitor {
   public:
    explicit fill(const std::vector<Field>& fields) : fields_(fields) {}
    void Key(std::string_view literal) override { key_ = literal; }
    void Member(RawValue v) override {
      // Only the first failure is kept; the walk goes on so that malformed text later in it still
      // fails.
      if (err_) return;
      // key_ is the quoted literal that Key captured, and DecodeString strips the quotes and the
      // escapes.
      const std::string key = DecodeString(key_);
      const int f = MatchKey(key, fields_.size(), [this](size_t i) -> std::string_view { return fields_[i].key; });
      // A member that matches no field is ignored.
      if (f < 0) return;
      const Field& field = fields_[static_cast<size_t>(f)];
      if (v.kind == Kind::kNull && !field.raw_null) return;
      err_ = field.fn(v);
    }
    Error err_;

   private:
    const std::vector<Field>& fields_;
    std::string_view key_;
  };
  fill visit(fields_);
  // A scanner error wins over a field error that was recorded before it.
  const RawValue v = TRY(Walk(text, visit));
  // A null top-level value decodes to success, with no field touched.
  if (v.kind == Kind::kNull) return Error();
  if (v.kind != Kind::kObject) return CannotRead(v.kind, "an object");
  return visit.err_;
}

}  // namespace tavisk::json
