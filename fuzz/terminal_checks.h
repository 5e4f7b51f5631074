// What no text bound for a terminal or a log line may hold raw, decoded
// here on its own (not through the code under test): C0 controls, DEL,
// C1 controls (in UTF-8, or as a lone byte 0x80-0x9f), the line and
// paragraph separators and the bidirectional controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzzcheck {

// The code point at the start of `s` (not empty) and its length; *len = 0
// when the first byte does not start valid, shortest-form UTF-8.
inline uint32_t decodeUtf8(std::string_view s, size_t* len) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  *len = 0;
  if (b0 < 0x80) {
    *len = 1;
    return b0;
  }
  size_t n = 0;
  uint32_t cp = 0;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1fu;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0fu;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07u;
  } else {
    return b0;
  }
  if (s.size() < n) return b0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xc0) != 0x80) return b0;
    cp = (cp << 6) | (b & 0x3fu);
  }
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return b0;
  *len = n;
  return cp;
}

inline bool isLayoutControl(uint32_t cp) {
  return cp == 0x61c || cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The first offset in `s` where a character a terminal could act on
// stands raw, or npos. Bytes in `allowed` (newline, tab) pass. A byte
// 0xa0-0xff outside valid UTF-8 counts as unsafe only when
// `strict_utf8` (some escapers pass such bytes, which no terminal reads
// as a control).
inline size_t firstUnsafe(std::string_view s, std::string_view allowed, bool strict_utf8) {
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const uint32_t cp = decodeUtf8(s.substr(i), &n);
    if (n == 0) {
      if (strict_utf8 || cp <= 0x9f) return i;
      ++i;
      continue;
    }
    const bool control = cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
    if (control && !(cp < 0x80 && allowed.find(static_cast<char>(cp)) != std::string_view::npos)) return i;
    if (isLayoutControl(cp)) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace fuzzcheck
