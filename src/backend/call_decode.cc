#include "backend/call_decode.h"

#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "process/env.h"

namespace tavisk {
namespace {

constexpr char kObjectShape[] = "payload must be a JSON object: ";
constexpr char kPassthroughShape[] = "passthrough payload must be {\"args\":[...],\"stdin\"?:\"...\"}: ";

// The members as stringParams gives them; with a spec, only those that
// can reach its argument vector, and "stdin". A payload of a 1 MiB frame
// holds about 116,000 small members: as map entries they took 9 to 10 MiB
// a request, and a template names one or two of them.
class paramsReader : public json::Visitor {
 public:
  paramsReader() = default;
  explicit paramsReader(const Spec* spec) : spec_(spec) {}

  void Key(std::string_view literal) override { key_ = literal; }
  void Member(json::RawValue v) override {
    std::string key = json::DecodeString(key_);
    if (spec_ != nullptr && key != "stdin" && !SpecUsesParam(*spec_, key)) return;
    std::string& value = params[std::move(key)];
    if (v.kind == json::Kind::kString) {
      value = json::DecodeString(v.bytes);
    } else if (v.kind == json::Kind::kNull) {
      value.clear();
    } else {
      value.assign(v.bytes);
    }
  }
  ParamMap params;

 private:
  const Spec* spec_ = nullptr;  // null: every member
  std::string_view key_;
};

// Reads a template-mode payload into `reader`.
Result<json::RawValue> readParams(std::string_view payload, paramsReader* reader) {
  auto v = json::Walk(payload, *reader);
  if (!v.ok()) return Error::Wrapf(kObjectShape, v.error());
  if (v->kind != json::Kind::kNull && v->kind != json::Kind::kObject) {
    return Error::Wrapf(kObjectShape, json::CannotRead(v->kind, "an object"));
  }
  return v;
}

// The bytes a decoded string literal takes at least: each escape counts as
// one byte, so the size is never overestimated.
size_t leastDecodedSize(std::string_view literal) {
  const std::string_view s = literal.substr(1, literal.size() - 2);
  size_t len = 0;
  for (size_t i = 0; i < s.size(); ++len) i += s[i] != '\\' ? 1 : (i + 1 < s.size() && s[i + 1] == 'u' ? 6 : 2);
  return len;
}

// Reads a pass-through payload as the pass over it goes by. It answers two
// questions at once, as a decoder of {"args","stdin"} by the reading rules
// (a later duplicate wins, null args empties the list, the first value of
// a wrong kind fails the read) and as the check for an args vector that
// execve(2) cannot take: when every "stdin" is a string or null and the
// last non-null "args" is an array of strings and nulls that is certainly
// too long, the call is refused with ArgsTooLong, whatever else the read
// would have said. Such a vector is counted without being built: arguments
// are kept, packed, only while the count stays within what execve takes.
class passthroughReader : public json::Visitor {
 public:
  void Key(std::string_view literal) override {
    static constexpr std::string_view kNames[] = {"args", "stdin"};
    field_ = json::MatchKey(json::DecodeString(literal), 2, [](size_t i) { return kNames[i]; });
    if (field_ == kArgs) beginArgs();
  }
  void Inner(json::Kind container, json::RawValue el) override {
    if (field_ == kArgs && container == json::Kind::kArray) addArg(el);
  }
  void Member(json::RawValue v) override {
    if (field_ == kArgs) endArgs(v);
    if (field_ == kStdin) readStdin(v);
  }

  // Gives up the decoded list: called once, last.
  Result<Call> Finish(json::RawValue top) {
    Call call;
    if (top.kind == json::Kind::kNull) return call;
    if (top.kind != json::Kind::kObject)
      return Error::Wrapf(kPassthroughShape, json::CannotRead(top.kind, "an object"));
    call.Stdin = std::move(stdin_);
    if (stdin_ok_ && last_too_long_) {
      call.ArgsTooLong = true;
      return call;
    }
    if (err_) return Error::Wrapf(kPassthroughShape, err_);
    // Without an error the last "args" was null or kept whole: a list
    // dropped for its length is refused above.
    call.Args = std::move(list_);
    return call;
  }

 private:
  static constexpr int kArgs = 0;
  static constexpr int kStdin = 1;

  void beginArgs() {
    if (space_ == 0) space_ = ExecArgSpace();
    // argv[0] and its pointer, and the terminating null pointer.
    need_ = 2 * sizeof(char*) + 1;
    strings_ = true;
    too_long_ = false;
    keep_ = !err_;
    bad_ = json::Kind::kNull;
    cur_ = ArgVector();
  }
  void addArg(json::RawValue el) {
    if (!strings_) return;
    if (el.kind != json::Kind::kString && el.kind != json::Kind::kNull) {
      strings_ = false;
      bad_ = el.kind;
      return;
    }
    const size_t len = el.kind == json::Kind::kString ? leastDecodedSize(el.bytes) : 0;
    need_ += len + 1 + sizeof(char*);
    if (len + 1 > kExecMaxArgLen) too_long_ = true;
    if (keep_ && (too_long_ || need_ > space_)) {
      keep_ = false;
      cur_ = ArgVector();
    }
    if (keep_) {
      // Decoded straight into the packed vector: no string per argument.
      std::string* out = cur_.Open();
      if (el.kind == json::Kind::kString) json::AppendDecodedString(out, el.bytes);
      cur_.Close();
    }
  }
  void endArgs(json::RawValue v) {
    if (v.kind == json::Kind::kNull) {
      list_ = ArgVector();
      return;
    }
    if (v.kind != json::Kind::kArray) {
      last_too_long_ = false;
      fail(v.kind);
      return;
    }
    last_too_long_ = strings_ && (too_long_ || need_ > space_);
    if (!strings_) {
      fail(bad_);
    } else if (keep_) {
      list_ = std::move(cur_);
    }
  }
  void readStdin(json::RawValue v) {
    if (v.kind == json::Kind::kNull) return;
    if (v.kind == json::Kind::kString) {
      if (stdin_ok_) stdin_ = json::DecodeString(v.bytes);
      return;
    }
    stdin_ok_ = false;
    if (!err_) err_ = json::CannotRead(v.kind, "string field \"stdin\"");
  }
  void fail(json::Kind got) {
    if (!err_) err_ = json::CannotRead(got, "string list field \"args\"");
  }

  int field_ = -1;
  // The "args" member being read.
  size_t space_ = 0;
  size_t need_ = 0;
  bool strings_ = true;
  bool too_long_ = false;
  bool keep_ = false;
  json::Kind bad_ = json::Kind::kNull;
  ArgVector cur_;
  // What the members so far add up to.
  ArgVector list_;
  bool last_too_long_ = false;
  std::string stdin_;
  bool stdin_ok_ = true;
  Error err_;
};

}  // namespace

Result<ParamMap> stringParams(std::string_view payload) {
  if (payload.empty()) return ParamMap();
  paramsReader reader;
  RETURN_IF_ERROR(readParams(payload, &reader).error());
  return std::move(reader.params);
}

Result<Call> decodeCall(const Spec& spec, std::string_view payload) {
  if (spec.Passthrough) {
    if (payload.empty()) return Call();
    passthroughReader reader;
    auto v = json::Walk(payload, reader);
    if (!v.ok()) return Error::Wrapf(kPassthroughShape, v.error());
    return reader.Finish(*v);
  }
  Call call;
  call.Params.emplace();
  if (payload.empty()) return call;
  paramsReader reader(&spec);
  RETURN_IF_ERROR(readParams(payload, &reader).error());
  ParamMap m = std::move(reader.params);
  if (auto it = m.find("stdin"); it != m.end()) {
    call.Stdin = std::move(it->second);
    m.erase(it);
  }
  call.Params = std::move(m);
  return call;
}

}  // namespace tavisk
