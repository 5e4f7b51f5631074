// The literal decoders: a string literal's content and an integer literal's
// value, from the bytes of a value that a scan found well formed.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/json.h"
#include "common/text.h"

namespace tavisk::json {
namespace {

int hexVal(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  return h - 'A' + 10;
}

// The four hex digits at s[at], when there are four.
bool read4(std::string_view s, size_t at, char32_t* v) {
  if (at + 4 > s.size()) return false;
  char32_t r = 0;
  for (size_t k = 0; k < 4; ++k) r = (r << 4) | static_cast<char32_t>(hexVal(s[at + k]));
  *v = r;
  return true;
}

// The \u escape at s[i] (its backslash); returns the index behind it, and
// behind its low half when it is the high half of a surrogate pair. A lone
// or broken half becomes U+FFFD.
size_t decodeU(std::string_view s, size_t i, std::string* out) {
  char32_t r;
  if (!read4(s, i + 2, &r)) return s.size();
  i += 6;
  if (r < 0xD800 || r > 0xDFFF) {
    AppendUtf8(out, r);
    return i;
  }
  char32_t r2;
  if (r < 0xDC00 && i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' && read4(s, i + 2, &r2) && r2 >= 0xDC00 &&
      r2 <= 0xDFFF) {
    AppendUtf8(out, 0x10000 + ((r - 0xD800) << 10) + (r2 - 0xDC00));
    return i + 6;
  }
  AppendUtf8(out, 0xFFFD);
  return i;
}

// The escape at s[i] (its backslash, with a byte after it); returns the
// index behind it.
size_t decodeEscape(std::string_view s, size_t i, std::string* out) {
  switch (s[i + 1]) {
    case 'b': out->push_back('\b'); break;
    case 'f': out->push_back('\f'); break;
    case 'n': out->push_back('\n'); break;
    case 'r': out->push_back('\r'); break;
    case 't': out->push_back('\t'); break;
    case 'u': return decodeU(s, i, out);
    default: out->push_back(s[i + 1]);  // '"', '\\', '/'
  }
  return i + 2;
}

}  // namespace

std::string DecodeString(std::string_view lit) {
  std::string out;
  if (lit.size() < 2) return out;
  out.reserve(lit.size() - 2);
  AppendDecodedString(&out, lit);
  return out;
}

void AppendDecodedString(std::string* out_ptr, std::string_view lit) {
  if (lit.size() < 2) return;
  std::string& out = *out_ptr;
  const std::string_view s = lit.substr(1, lit.size() - 2);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      i = decodeEscape(s, i, &out);
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\\') ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    char32_t cp;
    const size_t n = DecodeUtf8(s.substr(i), &cp);
    if (n == 0) {
      AppendUtf8(&out, 0xFFFD);
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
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

}  // namespace tavisk::json
