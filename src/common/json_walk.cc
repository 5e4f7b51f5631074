// Reading a whole text: ParseOne, Walk, and the member and element visits
// built on Walk. Each is one pass of the scanner.
#include <string>
#include <utility>

#include "common/json.h"
#include "common/json_scan.h"

namespace tavisk::json {
namespace {

// Hands each member to `fn` until it fails.
class memberVisit : public Visitor {
 public:
  explicit memberVisit(const std::function<Error(std::string key, RawValue value)>& fn) : fn_(fn) {}
  void Key(std::string_view literal) override { key_ = literal; }
  void Member(RawValue value) override {
    if (!err_) err_ = fn_(DecodeString(key_), value);
  }
  Error err() const { return err_; }

 private:
  const std::function<Error(std::string key, RawValue value)>& fn_;
  std::string_view key_;
  Error err_;
};

// Hands each element to `fn` until it fails.
class elementVisit : public Visitor {
 public:
  explicit elementVisit(const std::function<Error(RawValue value)>& fn) : fn_(fn) {}
  void Element(RawValue value) override {
    if (!err_) err_ = fn_(value);
  }
  Error err() const { return err_; }

 private:
  const std::function<Error(RawValue value)>& fn_;
  Error err_;
};

}  // namespace

Result<RawValue> ParseOne(std::string_view text) {
  RawValue value;
  RETURN_IF_ERROR(scanText(text, nullptr, &value));
  return value;
}

Result<RawValue> Walk(std::string_view text, Visitor& visit) {
  RawValue value;
  RETURN_IF_ERROR(scanText(text, &visit, &value));
  return value;
}

Error ForEachMember(std::string_view object, const std::function<Error(std::string key, RawValue value)>& fn) {
  memberVisit visit(fn);
  const RawValue v = TRY(Walk(object, visit));
  if (v.kind != Kind::kObject) return Error::New("json: not an object");
  return visit.err();
}

Error ForEachElement(std::string_view array, const std::function<Error(RawValue value)>& fn) {
  elementVisit visit(fn);
  const RawValue v = TRY(Walk(array, visit));
  if (v.kind != Kind::kArray) return Error::New("json: not an array");
  return visit.err();
}

}  // namespace tavisk::json
