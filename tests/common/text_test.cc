#include "common/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tavisk {
namespace {

TEST(TextTest, DecodeUtf8) {
  struct Case {
    std::string in;
    size_t len;
    char32_t cp;
  };
  const Case cases[] = {
      {"A", 1, 'A'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc3\xa9tail", 2, 0xE9},
      // Invalid: lone continuation, overlong forms, surrogates, beyond
      // U+10FFFF, truncated sequences, bytes that never start a sequence.
      {"\x80", 0, 0},
      {"\xbf", 0, 0},
      {"\xc0\x80", 0, 0},
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},
      {"\xf0\x8f\xbf\xbf", 0, 0},
      {"\xed\xa0\x80", 0, 0},
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xff", 0, 0},
      {"\xc3", 0, 0},
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x98", 0, 0},
      {"\xc3"
       "A",
       0, 0},
      {"\xe2\x82"
       "A",
       0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    char32_t cp = 0xDEAD;
    EXPECT_EQ(DecodeUtf8(c.in, &cp), c.len);
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp);
    }
  }
}

TEST(TextTest, AppendUtf8RoundTrips) {
  for (char32_t cp : {0x0u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    SCOPED_TRACE(static_cast<uint32_t>(cp));
    std::string s;
    AppendUtf8(&s, cp);
    char32_t back = 0;
    ASSERT_EQ(DecodeUtf8(s, &back), s.size());
    EXPECT_EQ(back, cp);
  }
}

TEST(TextTest, TrimSpace) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\r x \r\n", "x"},
      {"a b", "a b"},
      {"  inner  space  ", "inner  space"},
      // Unicode white space: U+0085, U+00A0, U+1680, U+2000, U+200A,
      // U+2028, U+2029, U+202F, U+205F, U+3000.
      {"\xc2\x85\xc2\xa0x\xc2\xa0\xc2\x85", "x"},
      {"\xe1\x9a\x80\xe2\x80\x80x\xe2\x80\x8a", "x"},
      {"\xe2\x80\xa8\xe2\x80\xa9x\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80", "x"},
      {"\xe3\x80\x80", ""},
      // Not white space: U+200B (zero width space) and U+FEFF.
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},
      // Invalid bytes are not white space and stop the trim, on both sides.
      {" \xff x \xff ", "\xff x \xff"},
      {" \xa0", "\xa0"},           // a lone continuation byte, not U+00A0
      {"x\xe3\x80", "x\xe3\x80"},  // a truncated U+3000
      {"\xe3\x80\x80\xe3\x80", "\xe3\x80"},
      {"\xc3\xa9 ", "\xc3\xa9"},
      // ASCII and Unicode white space mixed at both ends.
      {" \xc2\xa0\t\xe3\x80\x80\nx y\r\xe2\x80\xa9 \xc2\x85\v", "x y"},
      // Invalid bytes next to white space: a stray continuation byte before
      // U+00A0, a lead byte cut short, a surrogate, overlong spaces.
      {"x\x80\xc2\xa0", "x\x80"},
      {"\xc2\xa0\xe2\x80 x", "\xe2\x80 x"},
      {"x \xe2\xc2\xa0 ", "x \xe2"},
      {"\xed\xa0\x80 x ", "\xed\xa0\x80 x"},
      {" \xc0\xa0x\xe0\x80\xa0 ", "\xc0\xa0x\xe0\x80\xa0"},
      {"\xf4\x90\x80\x80 ", "\xf4\x90\x80\x80"},
      // A four-byte character ending where a space would.
      {"\xf0\x9f\x98\x80\xe3\x80\x80", "\xf0\x9f\x98\x80"},
      {std::string(1 << 20, ' ') + "[1]" + std::string(1 << 20, '\n'), "[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 64)));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

// The plain definition: split the text into code points front to back (an
// invalid byte is one unit that is not white space), then drop white-space
// units from both ends.
std::string_view referenceTrim(std::string_view s) {
  std::vector<std::pair<size_t, bool>> units;  // (start, is space)
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeUtf8(s.substr(i), &cp);
    units.emplace_back(i, n != 0 && IsUnicodeSpace(cp));
    i += n == 0 ? 1 : n;
  }
  size_t first = 0;
  size_t last = units.size();
  while (first < last && units[first].second) ++first;
  while (last > first && units[last - 1].second) --last;
  if (first == last) return s.substr(s.size(), 0);
  const size_t end = last == units.size() ? s.size() : units[last].first;
  return s.substr(units[first].first, end - units[first].first);
}

TEST(TextTest, TrimSpaceAgreesWithPlainDefinition) {
  // Pieces that meet at awkward places: spaces of every length, other
  // characters, and bytes that only look like the start or end of one.
  const std::vector<std::string> pieces = {
      " ", "\t", "\n", "\v", "\f", "\r", "a", "{", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
      "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80", "\xc3\xa9", "\xe2\x80\x8b",
      "\xf0\x9f\x98\x80", "\x80", "\xa0", "\xc2", "\xe3\x80", "\xe2", "\xff", "\xed\xa0\x80", "\xc0\xa0",
      "\xf4\x90\x80\x80", "\x85",
      // Runs of blanks around the 32 bytes that are looked at as one.
      std::string(31, ' '), std::string(32, '\n'), std::string(33, ' '), std::string(40, '\t') + "\r\n"};
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const size_t count = rng() % 9;
    for (size_t k = 0; k < count; ++k) in += pieces[rng() % pieces.size()];
    SCOPED_TRACE(testing::PrintToString(in));
    const std::string_view got = TrimSpace(in);
    const std::string_view want = referenceTrim(in);
    ASSERT_EQ(got, want);
    ASSERT_EQ(got.data() - in.data(), want.data() - in.data());
  }
}

TEST(TextTest, QuoteForMessages) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\xa0\xc2\x85\xe2\x80\xa8\xef\xbb\xbf", R"("\u00a0\u0085\u2028\ufeff")"},
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},
      // The bidirectional controls, the Arabic letter mark among them.
      {"\xd8\x9c\xe2\x80\x8f\xe2\x80\xae\xe2\x81\xa9", R"("\u061c\u200f\u202e\u2069")"},
      {"/path with space", R"("/path with space")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// The secret of a URL's user-info is hidden wherever the URL stands in a
// text; the rest of the text, the host and port included, is kept.
TEST(TextTest, RedactURLs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"stage: fetch http://user:secret@host/a.tgz: HTTP 404", "stage: fetch http://user:***@host/a.tgz: HTTP 404"},
      {"https://token@host:8443/x", "https://***@host:8443/x"},
      {"http://u:p:q@host", "http://u:***@host"},
      // The last '@' ends the user-info; the first ':' opens the password.
      {"http://u:p@ss@host/x", "http://u:***@host/x"},
      {"at the end http://u:p@host: HTTP 404", "at the end http://u:***@host: HTTP 404"},
      {"url=\"http://u:p@h/\" next=\"ftp://a:b@c\"", "url=\"http://u:***@h/\" next=\"ftp://a:***@c\""},
      {"http://u:p\"<'>\\@h/", "http://u:***@h/"},
      {"ssh://git@h/repo and http://x:y@z?q", "ssh://***@h/repo and http://x:***@z?q"},
      // Nothing to hide: no user-info, an empty secret, an '@' past the
      // authority, no "://".
      {"http://host:80/path", "http://host:80/path"},
      {"http://user:@host/ http://@host/", "http://user:@host/ http://@host/"},
      {"http://host/path@v2?u=a:b@c#x@y", "http://host/path@v2?u=a:b@c#x@y"},
      {"user:secret@host mail@example.org", "user:secret@host mail@example.org"},
      {"http://u:p", "http://u:p"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURLs(c.in), c.want);
  }
}

// Texts from libraries start with a capital, ours do not; an acronym at
// the start stays unless the caller asks otherwise.
TEST(TextTest, LowerFirst) {
  struct Case {
    const char* in;
    Acronym acronym;
    const char* want;
  };
  const Case cases[] = {
      {"No such file or directory", Acronym::kKeep, "no such file or directory"},
      {"URL using bad/illegal format", Acronym::kKeep, "URL using bad/illegal format"},
      {"CPU time limit exceeded", Acronym::kLower, "cPU time limit exceeded"},
      {"I/O possible", Acronym::kKeep, "i/O possible"},
      {"A", Acronym::kKeep, "a"},
      {"already lower", Acronym::kKeep, "already lower"},
      {"", Acronym::kKeep, ""},
      {"\xc3\x89tat", Acronym::kKeep, "\xc3\x89tat"},
      {"[Bracket", Acronym::kLower, "[Bracket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(LowerFirst(c.in, c.acronym), c.want);
  }
}

}  // namespace
}  // namespace tavisk
