// The scanner: one pass over a text that checks it as exactly one value. It
// runs in one of two modes, fixed when it is built: checking, where a
// Visitor may watch the top of the value, or compacting, where the pass also
// writes the compact form. It is iterative: the only memory that grows with
// nesting is `stack`, one byte per open container.
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.h"
#include "common/json_scan.h"
#include "common/text.h"

namespace tavisk::json {
namespace {

// Byte classes for the string fast path. A "plain" byte is copied or
// skipped without a second look: when checking, everything but the quote,
// the backslash and control characters; when compacting, also not "<", ">",
// "&" and not the bytes of multi-byte sequences, which need the UTF-8 test.
struct byteTables {
  bool check[256];
  bool compact[256];
  constexpr byteTables() : check(), compact() {
    for (int b = 0; b < 256; ++b) {
      const bool plain = b >= 0x20 && b != '"' && b != '\\';
      check[b] = plain;
      compact[b] = plain && b < 0x80 && b != '<' && b != '>' && b != '&';
    }
  }
};
constexpr byteTables kBytes;

// Skips whole 16-byte blocks of plain string bytes (see byteTables) and
// returns the index of the first block that holds another byte; the byte
// loop takes it from there. Strings are most of the bytes that the adapter
// checks and re-emits (2.9 KB per help reply, up to 4 MiB of backend output),
// and this runs at about a byte per instruction where the table loop needs
// eight.
size_t skipPlain(const char* p, size_t i, size_t n, bool compact) {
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
    if (!compact) special = _mm_andnot_si128(_mm_cmplt_epi8(x, zero), special);
    special = _mm_or_si128(special, _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    if (compact) {
      special = _mm_or_si128(
          special, _mm_or_si128(_mm_cmpeq_epi8(x, lt), _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    if (_mm_movemask_epi8(special) != 0) break;
    i += 16;
  }
#else
  (void)p;
  (void)n;
  (void)compact;
#endif
  return i;
}

bool isHexDigit(char h) { return (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'); }

enum class scanMode {
  // Checks only; a Visitor may watch the top of the value.
  kCheck,
  // Checks and writes the compact form in the same pass: white space
  // between tokens is dropped, and "<", ">", "&", U+2028, U+2029 and invalid
  // UTF-8 inside strings are escaped. The copy is lazy: bytes that stay as
  // they are are only copied when a later change needs them in the output,
  // so a text that is already compact (most program output) is checked
  // without a single copy, and changed() tells the caller to use the text.
  kCompact,
};

template <scanMode Mode>
class scanner {
  static constexpr bool kCompacting = Mode == scanMode::kCompact;

 public:
  // Checking, with an optional visitor.
  scanner(std::string_view s, Visitor* visit) : s_(s), visit_(visit) { static_assert(!kCompacting); }
  // Compacting into `out`.
  scanner(std::string_view s, std::string* out) : s_(s), out_(out) { static_assert(kCompacting); }

  size_t pos() const { return i_; }
  // Skips the white space before the top-level value, which is not part of
  // it; the compact form starts there. FinishCompact ends it at `end`,
  // copying what is still pending when anything changed.
  void SkipLeadingWs() {
    while (i_ < s_.size() && isWs(s_[i_])) ++i_;
    run_ = i_;
  }
  void FinishCompact(size_t end) {
    if (changed_) out_->append(s_.data() + run_, end - run_);
  }
  bool changed() const { return changed_; }

  // One value from the current position, leaving it just behind the value.
  Error ScanValue(Kind* kind);

 private:
  void skipWs();
  Error scanToken(std::string* stack, Kind* kind, bool* opened);
  Error scanOpen(std::string* stack, Kind* kind, bool* opened);
  Error afterValue(std::string* stack, bool* closed);
  Error scanKey(size_t depth);
  Error scanString();
  Error scanEscape();
  void compactSpecial(unsigned char c);
  Error scanLiteral(std::string_view word);
  Error scanNumber();
  void began(size_t depth, size_t at, Kind kind);
  void ended(const std::string& stack);
  void replace(size_t from, size_t to, std::string_view with);

  std::string_view s_;
  size_t i_ = 0;
  // Compacting: the output, the start of the bytes not yet copied into it,
  // and whether anything changed.
  std::string* out_ = nullptr;
  size_t run_ = 0;
  bool changed_ = false;
  // Checking: the visitor, and where the values being read one and two
  // levels down began.
  Visitor* visit_ = nullptr;
  struct openValue {
    size_t at = 0;
    Kind kind = Kind::kNull;
  };
  openValue level_[3];
};

template <scanMode Mode>
Error scanner<Mode>::ScanValue(Kind* kind) {
  std::string stack;  // '{' or '[' for each open container
  bool top = true;
  for (;;) {
    // A value begins here.
    skipWs();
    const size_t depth = stack.size();
    const size_t at = i_;
    Kind k = Kind::kNull;
    bool opened = false;
    RETURN_IF_ERROR(scanToken(&stack, &k, &opened));
    if (top) {
      *kind = k;
      top = false;
    }
    if (visit_ != nullptr) began(depth, at, k);
    if (opened) continue;
    // A value is complete: close containers, or move on to the next one.
    for (;;) {
      if (visit_ != nullptr) ended(stack);
      if (stack.empty()) return Error();
      bool closed = false;
      RETURN_IF_ERROR(afterValue(&stack, &closed));
      if (!closed) break;
    }
  }
}

// White space inside a value; dropped from the compact form.
template <scanMode Mode>
void scanner<Mode>::skipWs() {
  const size_t from = i_;
  size_t i = i_;
  while (i < s_.size() && isWs(s_[i])) ++i;
  i_ = i;
  if constexpr (kCompacting) {
    if (i != from) replace(from, i, {});
  }
}

// A scalar whole, or the opening of a container (with its first key).
template <scanMode Mode>
Error scanner<Mode>::scanToken(std::string* stack, Kind* kind, bool* opened) {
  if (i_ >= s_.size()) return unexpectedEnd();
  const char c = s_[i_];
  switch (c) {
    case '{':
    case '[': return scanOpen(stack, kind, opened);
    case '"': *kind = Kind::kString; return scanString();
    case 't': *kind = Kind::kTrue; return scanLiteral("true");
    case 'f': *kind = Kind::kFalse; return scanLiteral("false");
    case 'n': *kind = Kind::kNull; return scanLiteral("null");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        *kind = Kind::kNumber;
        return scanNumber();
      }
      return invalidChar(c, "looking for the beginning of a value");
  }
}

template <scanMode Mode>
Error scanner<Mode>::scanOpen(std::string* stack, Kind* kind, bool* opened) {
  if (stack->size() >= static_cast<size_t>(kMaxDepth)) return tooDeep();
  const char c = s_[i_];
  *kind = c == '{' ? Kind::kObject : Kind::kArray;
  ++i_;
  skipWs();
  if (i_ >= s_.size()) return unexpectedEnd();
  if (s_[i_] == (c == '{' ? '}' : ']')) {
    ++i_;
    return Error();
  }
  stack->push_back(c);
  *opened = true;
  return c == '{' ? scanKey(stack->size()) : Error();
}

// After a complete value inside a container: a comma (and the next key), or
// the container's end, which `*closed` reports.
template <scanMode Mode>
Error scanner<Mode>::afterValue(std::string* stack, bool* closed) {
  skipWs();
  if (i_ >= s_.size()) return unexpectedEnd();
  const char d = s_[i_];
  const char open = stack->back();
  if (d == ',') {
    ++i_;
    if (open != '{') return Error();
    skipWs();
    return scanKey(stack->size());
  }
  if ((open == '[' && d == ']') || (open == '{' && d == '}')) {
    ++i_;
    stack->pop_back();
    *closed = true;
    return Error();
  }
  return invalidChar(d, open == '[' ? "after an array element" : "after an object member");
}

// A member name and its colon, in an object `depth` levels down.
template <scanMode Mode>
Error scanner<Mode>::scanKey(size_t depth) {
  if (i_ >= s_.size()) return unexpectedEnd();
  if (s_[i_] != '"') return invalidChar(s_[i_], "looking for the beginning of a member name");
  const size_t at = i_;
  RETURN_IF_ERROR(scanString());
  if (visit_ != nullptr && depth == 1) visit_->Key(s_.substr(at, i_ - at));
  skipWs();
  if (i_ >= s_.size()) return unexpectedEnd();
  if (s_[i_] != ':') return invalidChar(s_[i_], "after a member name");
  ++i_;
  return Error();
}

template <scanMode Mode>
Error scanner<Mode>::scanString() {
  const bool* plain = kCompacting ? kBytes.compact : kBytes.check;
  const size_t n = s_.size();
  const char* p = s_.data();
  ++i_;  // opening quote
  for (;;) {
    // A local index: stores through a char pointer may alias members, so
    // a loop on i_ itself would write it back on every byte.
    size_t i = skipPlain(p, i_, n, kCompacting);
    while (i < n && plain[static_cast<unsigned char>(p[i])]) ++i;
    i_ = i;
    if (i_ >= n) return unexpectedEnd();
    const auto c = static_cast<unsigned char>(p[i_]);
    if (c == '"') {
      ++i_;
      return Error();
    }
    if (c < 0x20) return invalidChar(static_cast<char>(c), "in a string");
    if (c == '\\') {
      RETURN_IF_ERROR(scanEscape());
      continue;
    }
    // Only when compacting: "<", ">", "&" or a byte of 0x80 and above.
    if constexpr (kCompacting) compactSpecial(c);
  }
}

// A backslash escape, from its backslash.
template <scanMode Mode>
Error scanner<Mode>::scanEscape() {
  const size_t n = s_.size();
  ++i_;
  if (i_ >= n) return unexpectedEnd();
  const char e = s_[i_];
  if (e == 'u') {
    for (size_t k = 1; k <= 4; ++k) {
      if (i_ + k >= n) return unexpectedEnd();
      if (!isHexDigit(s_[i_ + k])) return invalidChar(s_[i_ + k], "in a \\u escape");
    }
    i_ += 5;
    return Error();
  }
  if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
    return invalidEscape(e);
  }
  ++i_;
  return Error();
}

// A string byte that the compact form escapes or checks as UTF-8.
template <scanMode Mode>
void scanner<Mode>::compactSpecial(unsigned char c) {
  if (c == '<' || c == '>' || c == '&') {
    replace(i_, i_ + 1, c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
    ++i_;
    return;
  }
  char32_t cp;
  const size_t len = DecodeUtf8(s_.substr(i_), &cp);
  if (len == 0) {
    replace(i_, i_ + 1, "\\ufffd");
    ++i_;
  } else if (cp == 0x2028 || cp == 0x2029) {
    replace(i_, i_ + len, cp == 0x2028 ? "\\u2028" : "\\u2029");
    i_ += len;
  } else {
    i_ += len;
  }
}

template <scanMode Mode>
Error scanner<Mode>::scanLiteral(std::string_view word) {
  for (size_t k = 0; k < word.size(); ++k) {
    if (i_ + k >= s_.size()) return unexpectedEnd();
    if (s_[i_ + k] != word[k]) return invalidChar(s_[i_ + k], "in literal " + std::string(word));
  }
  i_ += word.size();
  return Error();
}

template <scanMode Mode>
Error scanner<Mode>::scanNumber() {
  auto digit = [&](size_t j) { return j < s_.size() && s_[j] >= '0' && s_[j] <= '9'; };
  auto bad = [&]() -> Error {
    if (i_ >= s_.size()) return unexpectedEnd();
    return invalidChar(s_[i_], "in a number");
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

// A value began `depth` containers down, at `at`.
template <scanMode Mode>
void scanner<Mode>::began(size_t depth, size_t at, Kind kind) {
  if (depth == 1 || depth == 2) level_[depth] = {at, kind};
}

// A value ended `stack.size()` containers down: one level down it is a
// member or element of the top-level container, two levels down a value
// inside one of those.
template <scanMode Mode>
void scanner<Mode>::ended(const std::string& stack) {
  const size_t depth = stack.size();
  if (depth != 1 && depth != 2) return;
  const openValue& v = level_[depth];
  const RawValue value{v.kind, s_.substr(v.at, i_ - v.at)};
  if (depth == 2) {
    visit_->Inner(level_[1].kind, value);
  } else if (stack[0] == '{') {
    visit_->Member(value);
  } else {
    visit_->Element(value);
  }
}

// Bytes [from, to) of the text become `with` in the compact form.
template <scanMode Mode>
void scanner<Mode>::replace(size_t from, size_t to, std::string_view with) {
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

// Fails unless only white space follows the top-level value at `end`.
Error expectEnd(std::string_view text, size_t end) {
  while (end < text.size() && isWs(text[end])) ++end;
  if (end == text.size()) return Error();
  return invalidChar(text[end], "after the top-level value");
}

}  // namespace

namespace {

// The one value of the whole text, white space around it allowed: its kind
// and its bytes, without that white space.
template <scanMode M>
Error scanTop(scanner<M>& sc, std::string_view text, RawValue* value) {
  sc.SkipLeadingWs();
  const size_t begin = sc.pos();
  Kind kind = Kind::kNull;
  RETURN_IF_ERROR(sc.ScanValue(&kind));
  const size_t end = sc.pos();
  RETURN_IF_ERROR(expectEnd(text, end));
  *value = RawValue{kind, text.substr(begin, end - begin)};
  return Error();
}

}  // namespace

Error scanText(std::string_view text, Visitor* visit, RawValue* value) {
  scanner<scanMode::kCheck> sc(text, visit);
  return scanTop(sc, text, value);
}

Error scanCompact(std::string_view text, std::string* out, std::string_view* value, bool* changed) {
  scanner<scanMode::kCompact> sc(text, out);
  RawValue top;
  RETURN_IF_ERROR(scanTop(sc, text, &top));
  sc.FinishCompact(sc.pos());
  *value = top.bytes;
  *changed = sc.changed();
  return Error();
}

}  // namespace tavisk::json
