// Small text helpers shared by every subsystem: UTF-8 decoding, trimming of
// Unicode white space, quoting of a text for messages (%q), the case of a
// message's first letter, and the redaction of URL credentials.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavisk {

// Decodes one UTF-8 sequence at the start of `s`. Returns its length (1 to
// 4) and stores the code point, or returns 0 when the first byte does not
// begin a valid sequence (overlong forms, surrogates and values beyond
// U+10FFFF are invalid). `s` must not be empty.
size_t DecodeUtf8(std::string_view s, char32_t* cp);

// Whether a terminal could take `cp` as a command, or as a change to how
// the rest of the line is shown: the C0 controls (newline and tab among
// them), DEL, the C1 controls U+0080-U+009F (U+009B alone opens a control
// sequence), the line and paragraph separators U+2028 and U+2029, and the
// bidirectional marks, embeddings, overrides and isolates: U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069 (U+202E shows "txt.exe" as
// "exe.txt"). The log and tavisk-call escape these, and every byte that is
// not part of valid UTF-8, which a terminal may read as a C1 control or
// join with the bytes after it.
constexpr bool IsTerminalUnsafe(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0x061c || cp == 0x200e || cp == 0x200f ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends the UTF-8 encoding of `cp`.
void AppendUtf8(std::string* out, char32_t cp);

// True for the Unicode white-space characters: space, \t, \n, \v, \f, \r,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000.
bool IsUnicodeSpace(char32_t cp);

// `s` with leading and trailing Unicode white space removed. Bytes that are
// not valid UTF-8 are not white space.
std::string_view TrimSpace(std::string_view s);

// Lower-case hexadecimal digits, indexed by a nibble.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the two lower-case hex digits of `b`.
inline void AppendHexByte(std::string* out, unsigned char b) {
  out->push_back(kHexDigits[b >> 4]);
  out->push_back(kHexDigits[b & 15]);
}

// Whether LowerFirst lowers a capital that another capital follows.
enum class Acronym {
  kKeep,   // "URL rejected" stays as it is
  kLower,  // "CPU time limit exceeded" becomes "cPU time limit exceeded"
};

// `s` with its first letter lowered when it is an ASCII capital, so that a
// text from the C library or another library ("No such file or directory")
// reads like our own messages, which start in lower case. A first capital
// that another capital follows opens an acronym and stays, unless
// `acronym` is kLower.
std::string LowerFirst(std::string s, Acronym acronym = Acronym::kKeep);

// `s` between double quotes, with \" and \\ escaped and control or
// non-printable characters as escape sequences (\n, \t, \x00, \u00a0, ...);
// invalid bytes as \xNN.
std::string Quote(std::string_view s);
// The same text appended to `out`.
void AppendQuoted(std::string* out, std::string_view s);

// The credentials of URLs in messages and log lines. Every "://" opens an
// authority, which runs to the first '/', '?', '#', blank or control
// character; its user-info is what comes before its last '@', so that a
// secret is never cut short (a text with more after the URL may lose more
// than the secret). The secret in it is the password (after the first ':'), or
// the whole user-info when it has no ':', since a lone user name in a URL
// is as often an access token. A URL without user-info, or with an empty
// secret, holds nothing to hide. The request itself still uses the URL as
// written: only the texts about it are redacted.
//
//   http://user:secret@host/x  ->  http://user:***@host/x
//   https://token@host/x       ->  https://***@host/x
inline constexpr std::string_view kRedacted = "***";

// A range of a text, [begin, end).
struct TextSpan {
  size_t begin = std::string_view::npos;
  size_t end = std::string_view::npos;
  bool found() const { return begin != std::string_view::npos; }
};

// The first secret of a URL in `s` that begins at or after `from`; not
// found() when there is none. Allocates nothing, so the logger can use it.
TextSpan NextURLSecret(std::string_view s, size_t from = 0);

// `s` with each secret of a URL in it replaced by kRedacted; `s` itself
// when it holds none.
std::string RedactURLs(std::string_view s);

}  // namespace tavisk
