#include "common/text.h"

#include <cstdint>

namespace tavisk {

size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return 0;
    *cp = ((b0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (b0 == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    *cp = ((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && p[1] >= 0x90) return 0;  // beyond U+10FFFF
    *cp = ((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

void AppendUtf8(std::string* out, char32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// The white space among the ASCII bytes: \t \n \v \f \r and space.
bool isAsciiSpace(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

// Long runs of blanks are skipped this many bytes at a time: a loop of a
// fixed count without early exit or branches, which GCC and clang at -O2
// turn into vector compares.
constexpr size_t kBlankRun = 32;
bool allAsciiSpace(const unsigned char* p) {
  unsigned char other = 0;
  for (size_t i = 0; i < kBlankRun; ++i) {
    other |= static_cast<unsigned char>((p[i] != ' ') & (static_cast<unsigned char>(p[i] - '\t') > '\r' - '\t'));
  }
  return other == 0;
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  // ASCII bytes are looked at directly: only a byte of 0x80 or above can
  // begin or end a multi-byte space, and only then is UTF-8 decoded. A
  // backend that pads 4 MiB of output with blanks costs a byte loop here,
  // not a decode per byte (27 ms per call before), and mostly a vector
  // compare per 32 bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t start = 0;
  while (s.size() - start >= kBlankRun && allAsciiSpace(p + start)) start += kBlankRun;
  while (start < s.size()) {
    if (p[start] < 0x80) {
      if (!isAsciiSpace(p[start])) break;
      ++start;
      continue;
    }
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(start), &cp);
    if (n == 0 || !IsUnicodeSpace(cp)) break;
    start += n;
  }
  size_t end = s.size();
  while (end - start >= kBlankRun && allAsciiSpace(p + end - kBlankRun)) end -= kBlankRun;
  while (end > start) {
    if (p[end - 1] < 0x80) {
      if (!isAsciiSpace(p[end - 1])) break;
      --end;
      continue;
    }
    // Step back over at most four bytes to find a sequence that ends
    // exactly at the end.
    bool trimmed = false;
    for (size_t len = 2; len <= 4 && len <= end - start; ++len) {
      char32_t cp;
      size_t n = DecodeUtf8(s.substr(end - len, len), &cp);
      if (n == len) {
        if (IsUnicodeSpace(cp)) {
          end -= len;
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return s.substr(start, end - start);
}

std::string LowerFirst(std::string s, Acronym acronym) {
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (s.empty() || !upper(s[0])) return s;
  if (acronym == Acronym::kKeep && s.size() >= 2 && upper(s[1])) return s;
  s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {
bool isPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD) return false;
  if (c == 0x61C || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
      (c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || c == 0xFFFE ||
      c == 0xFFFF || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) {
    return false;
  }
  return true;
}
}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s);
  return out;
}

void AppendQuoted(std::string* out_ptr, std::string_view s) {
  std::string& out = *out_ptr;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      AppendHexByte(&out, b);
      ++i;
      continue;
    }
    i += n;
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(cp)) {
      AppendUtf8(&out, cp);
    } else if (cp < 0x80) {
      out += "\\x";
      AppendHexByte(&out, static_cast<unsigned char>(cp));
    } else if (cp < 0x10000) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 15]);
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(cp >> shift) & 15]);
    }
  }
  out.push_back('"');
}

namespace {
// Whether `c` ends a URL's authority (see NextURLSecret): what ends it for
// the HTTP client, and blanks and controls, which it refuses in a URL. A
// quote or a bracket does not: a password may hold one, and a secret cut
// short would be logged in part.
bool endsAuthority(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b <= 0x20 || b == 0x7f || c == '/' || c == '?' || c == '#';
}
}  // namespace

TextSpan NextURLSecret(std::string_view s, size_t from) {
  constexpr std::string_view kSep = "://";
  for (size_t sep = s.find(kSep, from); sep != std::string_view::npos; sep = s.find(kSep, sep + kSep.size())) {
    const size_t start = sep + kSep.size();
    size_t at = std::string_view::npos;
    size_t colon = std::string_view::npos;
    for (size_t i = start; i < s.size() && !endsAuthority(s[i]); ++i) {
      if (s[i] == '@') at = i;
      if (s[i] == ':' && colon == std::string_view::npos) colon = i;
    }
    if (at == std::string_view::npos) continue;
    const size_t begin = colon < at ? colon + 1 : start;
    if (begin < at) return TextSpan{begin, at};
  }
  return TextSpan{};
}

std::string RedactURLs(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (TextSpan secret = NextURLSecret(s); secret.found(); secret = NextURLSecret(s, secret.end)) {
    out.append(s.substr(pos, secret.begin - pos));
    out.append(kRedacted);
    pos = secret.end;
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace tavisk
