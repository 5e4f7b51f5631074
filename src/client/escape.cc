#include "client/escape.h"

#include "common/text.h"

namespace tavisk::client {
namespace {

// Characters that change how the rest of a line is shown without being
// control characters: the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates (U+202E shows
// "txt.exe" as "exe.txt").
bool isLayoutControl(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7f)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {  // C0 and DEL
      out += "\\x";
      AppendHexByte(&out, b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(text.substr(i), &cp);
    if (n == 0) {
      out += "\\x";
      AppendHexByte(&out, b);
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9f) {  // C1: 0x9b alone starts a sequence
      out += "\\u00";
      AppendHexByte(&out, static_cast<unsigned char>(cp));
      i += n;
    } else if (isLayoutControl(cp)) {
      out += "\\u";
      AppendHexByte(&out, static_cast<unsigned char>(cp >> 8));
      AppendHexByte(&out, static_cast<unsigned char>(cp & 0xff));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace tavisk::client
