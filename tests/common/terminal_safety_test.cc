// Which characters the log, tavisk-call and Quote write as they are and
// which as escapes: every range of the terminal-unsafe set and of Quote's
// non-printable set, pinned at both of its ends and at the characters just
// beside them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "client/escape.h"
#include "common/log.h"
#include "common/text.h"
#include "testutil/stderr_capture.h"

namespace tavisk {
namespace {

// `cp` as the log and tavisk-call write an escaped one.
std::string escapeOf(char32_t cp) {
  char buf[16];
  if (cp < 0x80) {
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  } else {
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  }
  return buf;
}

// The message part of the line that Log writes for `message`.
std::string loggedMessage(const std::string& message) {
  testkit::StderrCapture cap;
  Log(message);
  const std::string line = cap.Finish();
  return line.size() > 21 ? line.substr(20, line.size() - 21) : line;
}

TEST(TerminalSafetyTest, RangeEndsForTheLogTheClientAndQuote) {
  struct Case {
    char32_t cp;
    bool unsafe;  // escaped by the log and (but newline and tab) tavisk-call
    bool quoted;  // escaped by Quote
  } cases[] = {
      {0x00, true, true},      {0x09, true, true},     {0x0a, true, true},      {0x1f, true, true},
      {0x20, false, false},    {0x7e, false, false},   {0x7f, true, true},      {0x80, true, true},
      {0x9f, true, true},      {0xa0, false, true},    {0xa1, false, false},    {0xac, false, false},
      {0xad, false, true},     {0xae, false, false},   {0x61b, false, false},   {0x61c, true, true},
      {0x61d, false, false},   {0x167f, false, false}, {0x1680, false, true},   {0x1681, false, false},
      {0x1fff, false, false},  {0x2000, false, true},  {0x200d, false, true},   {0x200e, true, true},
      {0x200f, true, true},    {0x2010, false, false}, {0x2027, false, false},  {0x2028, true, true},
      {0x202e, true, true},    {0x202f, false, true},  {0x2030, false, false},  {0x205e, false, false},
      {0x205f, false, true},   {0x2065, false, true},  {0x2066, true, true},    {0x2069, true, true},
      {0x206a, false, true},   {0x206f, false, true},  {0x2070, false, false},  {0x2fff, false, false},
      {0x3000, false, true},   {0x3001, false, false}, {0xe000, false, true},   {0xf8ff, false, true},
      {0xf900, false, false},  {0xfefe, false, false}, {0xfeff, false, true},   {0xff00, false, false},
      {0xfff8, false, false},  {0xfff9, false, true},  {0xfffb, false, true},   {0xfffc, false, false},
      {0xfffd, false, false},  {0xfffe, false, true},  {0xffff, false, true},   {0x10000, false, false},
      {0xeffff, false, false}, {0xf0000, false, true}, {0x10ffff, false, true},
  };
  for (const Case& c : cases) {
    std::string ch;
    AppendUtf8(&ch, c.cp);
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(c.cp));
    EXPECT_EQ(IsTerminalUnsafe(c.cp), c.unsafe);
    const bool line_break = c.cp == '\n' || c.cp == '\t';
    EXPECT_EQ(loggedMessage("<" + ch + ">"), "<" + (c.unsafe ? escapeOf(c.cp) : ch) + ">");
    EXPECT_EQ(client::EscapeControls("<" + ch + ">"), "<" + (c.unsafe && !line_break ? escapeOf(c.cp) : ch) + ">");
    EXPECT_EQ(Quote(ch) != "\"" + ch + "\"", c.quoted);
  }
}

// A byte that is not part of valid UTF-8 is \xNN in the log and in
// tavisk-call alike, whatever its value; the valid characters beside it
// are kept.
TEST(TerminalSafetyTest, InvalidBytesAreEscapedEverywhere) {
  for (int b = 0x80; b <= 0xff; ++b) {
    const std::string in = std::string("a") + static_cast<char>(b) + "b";
    char want[16];
    std::snprintf(want, sizeof want, "a\\x%02xb", b);
    SCOPED_TRACE(want);
    EXPECT_EQ(loggedMessage(in), want);
    EXPECT_EQ(client::EscapeControls(in), want);
  }
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"cut \xe2\x82", "cut \\xe2\\x82"},                       // a sequence cut short
      {"\xc0\x80 \xe0\x80\xaf", "\\xc0\\x80 \\xe0\\x80\\xaf"},  // overlong forms
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                      // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},             // beyond U+10FFFF
      {"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9\\xff\xc3\xa9"},        // beside valid characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(loggedMessage(c.in), c.want);
    EXPECT_EQ(client::EscapeControls(c.in), c.want);
  }
}

}  // namespace
}  // namespace tavisk
