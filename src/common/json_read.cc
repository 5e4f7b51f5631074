// The reading half of the JSON rules: the scanner (which also compacts, for
// the writing half), the validity test, the decoders and ObjectDecoder.
#include <cerrno>
#include <cstdlib>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"

namespace tavisk::json {
namespace {

bool IsWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string Describe(char c) {
  std::string s = "'";
  if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
    s = "byte 0x";
    AppendHexByte(&s, static_cast<unsigned char>(c));
    return s;
  }
  s.push_back(c);
  s.push_back('\'');
  return s;
}

// Byte classes for the string fast path. A "plain" byte is copied or
// skipped without a second look: in validation, everything but the quote,
// the backslash and control characters; when emitting, also not "<", ">",
// "&" and not the bytes of multi-byte sequences, which need the UTF-8 test.
struct ByteTables {
  bool validate[256];
  bool emit[256];
  constexpr ByteTables() : validate(), emit() {
    for (int b = 0; b < 256; ++b) {
      const bool plain = b >= 0x20 && b != '"' && b != '\\';
      validate[b] = plain;
      emit[b] = plain && b < 0x80 && b != '<' && b != '>' && b != '&';
    }
  }
};
constexpr ByteTables kBytes;

// Skips whole 16-byte blocks of plain string bytes (see ByteTables) and
// returns the index of the first block that holds another byte; the byte
// loop takes it from there. Strings are most of the bytes that the adapter
// checks and re-emits (2.9 KB per help reply, up to 4 MiB of backend output),
// and this runs at about a byte per instruction where the table loop needs
// eight.
size_t SkipPlain(const char* p, size_t i, size_t n, bool emit) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i lt = _mm_set1_epi8('<');
  const __m128i gt = _mm_set1_epi8('>');
  const __m128i amp = _mm_set1_epi8('&');
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes of 0x80 and above are negative, so this flags them too.
    __m128i special = _mm_cmplt_epi8(x, space);
    if (!emit) special = _mm_andnot_si128(_mm_cmplt_epi8(x, zero), special);
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (emit) {
      special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, lt),
                                                   _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    if (_mm_movemask_epi8(special) != 0) break;
    i += 16;
  }
#else
  (void)p;
  (void)n;
  (void)emit;
#endif
  return i;
}

// Iterative scanner: one value from s[i], leaving i just behind it. The only
// memory that grows with nesting is `stack`, one byte per level.
//
// With an output string it also compacts, in the same pass: white space
// between tokens is dropped, and "<", ">", "&", U+2028, U+2029 and invalid
// UTF-8 inside strings are escaped. The copy is lazy: bytes that stay as
// they are are only copied when a later change needs them in `out`, so a
// text that is already compact (most program output) is checked without a
// single copy, and changed() tells the caller to use the text itself.
class Scanner {
 public:
  explicit Scanner(std::string_view s, std::string* out = nullptr) : s_(s), out_(out) {}

  size_t pos() const { return i_; }
  // White space inside a value; dropped from the compact form.
  void SkipWs() {
    const size_t from = i_;
    size_t i = i_;
    while (i < s_.size() && IsWs(s_[i])) ++i;
    i_ = i;
    if (out_ != nullptr && i != from) Replace(from, i, {});
  }
  // Skips the white space before the top-level value, which is not part of
  // it, and starts the compact form there. FinishCompact ends it at `end`,
  // copying what is still pending when anything changed.
  void StartCompact() {
    while (i_ < s_.size() && IsWs(s_[i_])) ++i_;
    run_ = i_;
  }
  void FinishCompact(size_t end) {
    if (changed_) out_->append(s_.data() + run_, end - run_);
  }
  bool changed() const { return changed_; }

  Error ScanValue(Kind* kind) {
    std::string stack;
    bool top_set = false;
    for (;;) {
      // A value begins here.
      SkipWs();
      if (i_ >= s_.size()) return Eof();
      const char c = s_[i_];
      Kind k;
      bool opened = false;
      switch (c) {
        case '{':
        case '[': {
          if (stack.size() >= static_cast<size_t>(kMaxDepth)) {
            return Error::New("json: nesting deeper than " + std::to_string(kMaxDepth) + " levels");
          }
          k = c == '{' ? Kind::kObject : Kind::kArray;
          ++i_;
          SkipWs();
          if (i_ >= s_.size()) return Eof();
          if (s_[i_] == (c == '{' ? '}' : ']')) {
            ++i_;
          } else {
            stack.push_back(c);
            opened = true;
            if (c == '{') {
              if (Error e = ScanKey(); e) return e;
            }
          }
          break;
        }
        case '"':
          k = Kind::kString;
          if (Error e = ScanString(); e) return e;
          break;
        case 't':
          k = Kind::kTrue;
          if (Error e = Literal("true"); e) return e;
          break;
        case 'f':
          k = Kind::kFalse;
          if (Error e = Literal("false"); e) return e;
          break;
        case 'n':
          k = Kind::kNull;
          if (Error e = Literal("null"); e) return e;
          break;
        default:
          if (c == '-' || (c >= '0' && c <= '9')) {
            k = Kind::kNumber;
            if (Error e = ScanNumber(); e) return e;
            break;
          }
          return Error::New("json: invalid character " + Describe(c) + " looking for the beginning of a value");
      }
      if (!top_set) {
        *kind = k;
        top_set = true;
      }
      if (opened) continue;
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (stack.empty()) return Error();
        SkipWs();
        if (i_ >= s_.size()) return Eof();
        const char d = s_[i_];
        const char open = stack.back();
        if (d == ',') {
          ++i_;
          if (open == '{') {
            SkipWs();
            if (Error e = ScanKey(); e) return e;
          }
          break;
        }
        if ((open == '[' && d == ']') || (open == '{' && d == '}')) {
          ++i_;
          stack.pop_back();
          continue;
        }
        return Error::New("json: invalid character " + Describe(d) + " after " +
                          (open == '[' ? "an array element" : "an object member"));
      }
    }
  }

 private:
  Error Eof() const { return Error::New("json: unexpected end of input"); }

  // Bytes [from, to) of the text become `with` in the compact form.
  void Replace(size_t from, size_t to, std::string_view with) {
    if (!changed_) {
      // The first change: the compact form is at most the text plus the
      // escapes, so one reservation mostly covers it.
      out_->reserve(out_->size() + (s_.size() - run_) + with.size());
      changed_ = true;
    }
    out_->append(s_.data() + run_, from - run_);
    out_->append(with);
    run_ = to;
  }

  // A member name and its colon.
  Error ScanKey() {
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] != '"') {
      return Error::New("json: invalid character " + Describe(s_[i_]) + " looking for the beginning of a member name");
    }
    if (Error e = ScanString(); e) return e;
    SkipWs();
    if (i_ >= s_.size()) return Eof();
    if (s_[i_] != ':') {
      return Error::New("json: invalid character " + Describe(s_[i_]) + " after a member name");
    }
    ++i_;
    return Error();
  }

  Error ScanString() {
    const bool* plain = out_ != nullptr ? kBytes.emit : kBytes.validate;
    const size_t n = s_.size();
    const char* p = s_.data();
    ++i_;  // opening quote
    for (;;) {
      // A local index: stores through a char pointer may alias members, so
      // a loop on i_ itself would write it back on every byte.
      size_t i = SkipPlain(p, i_, n, out_ != nullptr);
      while (i < n && plain[static_cast<unsigned char>(p[i])]) ++i;
      i_ = i;
      if (i_ >= n) return Eof();
      const auto c = static_cast<unsigned char>(p[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      if (c < 0x20) return Error::New("json: invalid character " + Describe(static_cast<char>(c)) + " in a string");
      if (c == '\\') {
        ++i_;
        if (i_ >= n) return Eof();
        const char e = p[i_];
        if (e == 'u') {
          for (size_t k = 1; k <= 4; ++k) {
            if (i_ + k >= n) return Eof();
            const char h = p[i_ + k];
            if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
              return Error::New("json: invalid character " + Describe(h) + " in a \\u escape");
            }
          }
          i_ += 5;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
          return Error::New("json: invalid escape " + Describe(e) + " in a string");
        }
        ++i_;
        continue;
      }
      // Only when emitting: "<", ">", "&" or a byte of 0x80 and above.
      if (c == '<' || c == '>' || c == '&') {
        Replace(i_, i_ + 1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        ++i_;
        continue;
      }
      char32_t cp;
      const size_t len = DecodeUtf8(s_.substr(i_), &cp);
      if (len == 0) {
        Replace(i_, i_ + 1, "\\ufffd");
        ++i_;
      } else if (cp == 0x2028 || cp == 0x2029) {
        Replace(i_, i_ + len, cp == 0x2028 ? "\\u2028" : "\\u2029");
        i_ += len;
      } else {
        i_ += len;
      }
    }
  }

  Error Literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      if (i_ + k >= s_.size()) return Eof();
      if (s_[i_ + k] != word[k]) {
        return Error::New("json: invalid character " + Describe(s_[i_ + k]) + " in literal " + std::string(word));
      }
    }
    i_ += word.size();
    return Error();
  }

  Error ScanNumber() {
    auto digit = [&](size_t j) { return j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; };
    auto bad = [&]() -> Error {
      if (i_ >= s_.size()) return Eof();
      return Error::New("json: invalid character " + Describe(s_[i_]) + " in a number");
    };
    if (s_[i_] == '-') ++i_;
    if (!digit(i_)) return bad();
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit(i_)) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit(i_)) return bad();
      while (digit(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit(i_)) return bad();
      while (digit(i_)) ++i_;
    }
    return Error();
  }

  std::string_view s_;
  std::string* out_;
  size_t i_ = 0;
  size_t run_ = 0;  // start of the bytes not yet copied into out_
  bool changed_ = false;
};

// Scans one value at `*pos` in `s`, white space before it allowed, and
// moves `*pos` just behind it.
Result<RawValue> ScanAt(std::string_view s, size_t* pos) {
  Scanner sc(s.substr(*pos));
  sc.SkipWs();
  const size_t begin = sc.pos();
  Kind kind = Kind::kNull;
  if (Error e = sc.ScanValue(&kind); e) return e;
  RawValue v{kind, s.substr(*pos + begin, sc.pos() - begin)};
  *pos += sc.pos();
  return v;
}

size_t SkipWsFrom(std::string_view s, size_t i) {
  while (i < s.size() && IsWs(s[i])) ++i;
  return i;
}

int HexVal(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  return h - 'A' + 10;
}

}  // namespace

Result<RawValue> ParseOne(std::string_view text) {
  size_t pos = 0;
  auto v = ScanAt(text, &pos);
  if (!v.ok()) return v.error();
  pos = SkipWsFrom(text, pos);
  if (pos != text.size()) {
    return Error::New("json: invalid character " + Describe(text[pos]) + " after the top-level value");
  }
  return v;
}

bool Valid(std::string_view text) { return ParseOne(text).ok(); }

Error scanCompact(std::string_view text, std::string* out, std::string_view* value, bool* changed) {
  Scanner sc(text, out);
  sc.StartCompact();
  const size_t begin = sc.pos();
  Kind kind = Kind::kNull;
  if (Error e = sc.ScanValue(&kind); e) return e;
  const size_t end = sc.pos();
  const size_t rest = SkipWsFrom(text, end);
  if (rest != text.size()) {
    return Error::New("json: invalid character " + Describe(text[rest]) + " after the top-level value");
  }
  sc.FinishCompact(end);
  *value = text.substr(begin, end - begin);
  *changed = sc.changed();
  return Error();
}

Error ForEachMember(std::string_view object,
                    const std::function<Error(std::string key, RawValue value)>& fn) {
  size_t i = SkipWsFrom(object, 0);
  if (i >= object.size() || object[i] != '{') return Error::New("json: not an object");
  i = SkipWsFrom(object, i + 1);
  if (i < object.size() && object[i] == '}') return Error();
  for (;;) {
    auto key = ScanAt(object, &i);
    if (!key.ok()) return key.error();
    if (key->kind != Kind::kString) return Error::New("json: object key is not a string");
    i = SkipWsFrom(object, i);
    if (i >= object.size() || object[i] != ':') return Error::New("json: missing colon after object key");
    ++i;
    auto val = ScanAt(object, &i);
    if (!val.ok()) return val.error();
    if (Error e = fn(DecodeString(key->bytes), *val); e) return e;
    i = SkipWsFrom(object, i);
    if (i >= object.size()) return Error::New("json: unexpected end of input");
    if (object[i] == '}') return Error();
    if (object[i] != ',') return Error::New("json: invalid character " + Describe(object[i]) + " after an object member");
    ++i;
  }
}

Error ForEachElement(std::string_view array, const std::function<Error(RawValue value)>& fn) {
  size_t i = SkipWsFrom(array, 0);
  if (i >= array.size() || array[i] != '[') return Error::New("json: not an array");
  i = SkipWsFrom(array, i + 1);
  if (i < array.size() && array[i] == ']') return Error();
  for (;;) {
    auto val = ScanAt(array, &i);
    if (!val.ok()) return val.error();
    if (Error e = fn(*val); e) return e;
    i = SkipWsFrom(array, i);
    if (i >= array.size()) return Error::New("json: unexpected end of input");
    if (array[i] == ']') return Error();
    if (array[i] != ',') return Error::New("json: invalid character " + Describe(array[i]) + " after an array element");
    ++i;
  }
}

std::string DecodeString(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  std::string_view s = lit.substr(1, lit.size() - 2);
  out.reserve(s.size());
  auto read4 = [&](size_t at, char32_t* v) {
    if (at + 4 > s.size()) return false;
    char32_t r = 0;
    for (size_t k = 0; k < 4; ++k) r = (r << 4) | static_cast<char32_t>(HexVal(s[at + k]));
    *v = r;
    return true;
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      switch (e) {
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        case 'u': {
          char32_t r;
          if (!read4(i + 2, &r)) {
            i = s.size();
            continue;
          }
          i += 6;
          if (r >= 0xD800 && r <= 0xDFFF) {
            char32_t r2;
            if (r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && read4(i + 2, &r2) &&
                r2 >= 0xDC00 && r2 <= 0xDFFF) {
              AppendUtf8(&out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
              i += 6;
            } else {
              AppendUtf8(&out, 0xFFFD);
            }
            continue;
          }
          AppendUtf8(&out, r);
          continue;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          i += 2;
          continue;
      }
    }
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      AppendUtf8(&out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Result<int64_t> DecodeInt64(std::string_view lit) {
  for (char c : lit) {
    if (c == '.' || c == 'e' || c == 'E') {
      return Error::New("json: number " + std::string(lit) + " is not an integer");
    }
  }
  std::string tmp(lit);
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(tmp.c_str(), &end, 10);
  if (errno == ERANGE || end != tmp.c_str() + tmp.size() || tmp.empty()) {
    return Error::New("json: number " + tmp + " is out of the signed 64-bit range");
  }
  return static_cast<int64_t>(v);
}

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

Error CannotRead(Kind got, std::string_view into) {
  std::string msg = "json: cannot read ";
  msg += KindName(got);
  msg += " into ";
  msg += into;
  return Error::New(std::move(msg));
}

namespace {
Error TypeError(RawValue v, const char* want, std::string_view key) {
  return CannotRead(v.kind, std::string(want) + " field \"" + std::string(key) + "\"");
}
}  // namespace

void ObjectDecoder::String(std::string_view key, std::string* dst) {
  std::string k(key);
  fields_.push_back({k, false, [dst, k](RawValue v) -> Error {
                       if (v.kind != Kind::kString) return TypeError(v, "string", k);
                       *dst = DecodeString(v.bytes);
                       return Error();
                     }});
}

void ObjectDecoder::Int64(std::string_view key, int64_t* dst) {
  std::string k(key);
  fields_.push_back({k, false, [dst, k](RawValue v) -> Error {
                       if (v.kind != Kind::kNumber) return TypeError(v, "integer", k);
                       auto n = DecodeInt64(v.bytes);
                       if (!n.ok()) return Error::Wrapf("json: field \"" + k + "\": ", n.error());
                       *dst = *n;
                       return Error();
                     }});
}

void ObjectDecoder::Raw(std::string_view key, std::string* dst) {
  fields_.push_back({std::string(key), true, [dst](RawValue v) -> Error {
                       dst->assign(v.bytes);
                       return Error();
                     }});
}

void ObjectDecoder::StringList(std::string_view key, std::vector<std::string>* dst) {
  std::string k(key);
  fields_.push_back({k, true, [dst, k](RawValue v) -> Error {
                       if (v.kind == Kind::kNull) {
                         dst->clear();
                         return Error();
                       }
                       if (v.kind != Kind::kArray) return TypeError(v, "string list", k);
                       std::vector<std::string> items;
                       Error e = ForEachElement(v.bytes, [&](RawValue el) -> Error {
                         if (el.kind == Kind::kNull) {
                           items.emplace_back();
                           return Error();
                         }
                         if (el.kind != Kind::kString) return TypeError(el, "string list", k);
                         items.push_back(DecodeString(el.bytes));
                         return Error();
                       });
                       if (e) return e;
                       *dst = std::move(items);
                       return Error();
                     }});
}

void ObjectDecoder::Custom(std::string_view key, std::function<Error(RawValue)> fn) {
  fields_.push_back({std::string(key), false, std::move(fn)});
}

Error ObjectDecoder::Decode(RawValue value) const {
  if (value.kind == Kind::kNull) return Error();
  if (value.kind != Kind::kObject) {
    return CannotRead(value.kind, "an object");
  }
  return ForEachMember(value.bytes, [&](std::string key, RawValue v) -> Error {
    const Field* match = nullptr;
    for (const Field& f : fields_) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const Field& f : fields_) {
        if (KeyFoldEquals(key, f.key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) return Error();
    if (v.kind == Kind::kNull && !match->raw_null) return Error();
    return match->fn(v);
  });
}

Error ObjectDecoder::DecodeText(std::string_view text) const {
  auto v = ParseOne(text);
  if (!v.ok()) return v.error();
  return Decode(*v);
}

}  // namespace tavisk::json
