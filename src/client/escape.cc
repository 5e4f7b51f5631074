/*
 * Walks the text one UTF-8 sequence at a time, copying safe characters unchanged and writing
 * unsafe ones, or bytes that do not decode, as hex escapes.
 */
#include "client/escape.h"

#include "common/text.h"

namespace tavisk::client {

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    const size_t n = DecodeUtf8(text.substr(i), &cp);
    // An undecodable byte is escaped on its own, and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\x";
      AppendHexByte(&out, static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    if (cp == '\n' || cp == '\t' || !IsTerminalUnsafe(cp)) {
      out.append(text.substr(i, n));
    } else if (cp < 0x80) {  // C0 and DEL
      out += "\\x";
      AppendHexByte(&out, static_cast<unsigned char>(cp));
    } else {  // C1 and the layout controls, all below U+10000
      out += "\\u";
      // High byte, then low byte: four hex digits in all.
      AppendHexByte(&out, static_cast<unsigned char>(cp >> 8));
      AppendHexByte(&out, static_cast<unsigned char>(cp & 0xff));
    }
    i += n;
  }
  return out;
}

}  // namespace tavisk::client
