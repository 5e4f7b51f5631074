#include "common/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "testutil/stderr_capture.h"

namespace tavisk {
namespace {

const std::regex kLine(R"((\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)\n)");

using testkit::StderrCapture;

// What Log writes to standard error for `message`.
std::string logged(std::string_view message) {
  StderrCapture cap;
  Log(message);
  return cap.Finish();
}

TEST(LogTest, LineFormat) {
  const time_t before = ::time(nullptr);
  const std::string line = logged("tavisk-app: listening on /run/a.sock");
  const time_t after = ::time(nullptr);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
  EXPECT_EQ(m[7].str(), "tavisk-app: listening on /run/a.sock");
  // The stamp is local time of the moment of the call.
  struct tm tm {};
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  tm.tm_isdst = -1;
  const time_t stamp = ::mktime(&tm);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  // The message is written as it is, with no prefix.
  EXPECT_EQ(logged("").substr(19), " \n");
  EXPECT_EQ(logged("a %s %d \"q\"").substr(20), "a %s %d \"q\"\n");
}

// Lines logged from several threads at once arrive whole. Each line is
// longer than the pipe's atomic write size (4096 bytes), so only the
// logger's own locking keeps them apart.
TEST(LogTest, ConcurrentLinesNeverInterleave) {
  constexpr int kThreads = 4;
  constexpr int kLines = 8;
  constexpr size_t kBody = 6000;
  StderrCapture cap;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string body(kBody, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log(body);
    });
  }
  for (auto& w : writers) w.join();
  const std::string out = cap.Finish();

  std::vector<int> per_thread(kThreads, 0);
  size_t pos = 0;
  int lines = 0;
  while (pos < out.size()) {
    const size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    const std::string line = out.substr(pos, nl + 1 - pos);
    pos = nl + 1;
    ++lines;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line.substr(0, 40);
    const std::string body = m[7].str();
    ASSERT_EQ(body.size(), kBody);
    const int t = body[0] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "line mixes two writers";
    ++per_thread[static_cast<size_t>(t)];
  }
  EXPECT_EQ(lines, kThreads * kLines);
  EXPECT_EQ(per_thread, std::vector<int>(kThreads, kLines));
}

// Characters that could drive a terminal are escaped; everything else,
// other scripts and invalid UTF-8 above 0x9f included, passes byte for byte.
TEST(LogTest, TerminalControlsAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain \"q\" \\ %s", "plain \"q\" \\ %s"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \\xff\\xa0"},
      {"\x1b]0;title\x07\x1b[2J", "\\x1b]0;title\\x07\\x1b[2J"},
      {std::string("nul\0cr\rdel\x7f", 11), "nul\\x00cr\\x0ddel\\x7f"},
      {"c1 \xc2\x9b \xc2\x85 lone \x9b end", "c1 \\u009b \\u0085 lone \\x9b end"},
      {"ls \xe2\x80\xa8 ps \xe2\x80\xa9", "ls \\u2028 ps \\u2029"},
      {"\xe2\x80\xaertl\xe2\x80\xac \xe2\x81\xa6iso\xe2\x81\xa9 \xe2\x80\x8f\xd8\x9c",
       "\\u202ertl\\u202c \\u2066iso\\u2069 \\u200f\\u061c"},
      {"cut \xe2\x80", "cut \\xe2\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logged(c.in).substr(20), c.want + "\n");
  }
  // A line whose escaped form is longer than the logger's buffer goes out
  // in pieces, still one line, whole.
  std::string long_in;
  std::string long_want;
  for (int i = 0; i < 3000; ++i) {
    long_in += "a\x1b";
    long_want += "a\\x1b";
  }
  const std::string out = logged(long_in);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out.substr(0, 80);
  EXPECT_EQ(m[7].str(), long_want);
}

// A message is always one line: a newline in it cannot forge a dated line
// of its own, and the credentials of a URL in it are never written, however
// long the line.
TEST(LogTest, LineBreaksAndURLSecretsAreRewritten) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"stage: request http://h/x\n2026/12/15 10:00:00 tavisk-app: listening on /run/fake.sock",
       "stage: request http://h/x\\x0a2026/12/15 10:00:00 tavisk-app: listening on /run/fake.sock"},
      {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
      {"install assets: stage: fetch http://user:secret@h/a: HTTP 404",
       "install assets: stage: fetch http://user:***@h/a: HTTP 404"},
      {"args=[\"https://tok@h/\x1b\" \"http://a:b@c\"]", "args=[\"https://***@h/\\x1b\" \"http://a:***@c\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(logged(c.in).substr(20), c.want + "\n");
  }
  // Secrets on both sides of the buffer's edge (4096 bytes) and across it.
  const std::string url = "http://user:secret@h/ ";
  std::string long_in(4090, 'a');
  std::string long_want = long_in;
  for (int i = 0; i < 400; ++i) {
    long_in += url;
    long_want += "http://user:***@h/ ";
  }
  const std::string out = logged(long_in);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, kLine)) << out.substr(0, 80);
  EXPECT_EQ(m[7].str(), long_want);
}

TEST(LogDeathTest, FatalLogsAndExitsWithStatusOne) {
  EXPECT_EXIT(Fatal("tavisk-app: --socket is required (the lodray daemon supplies it)"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "tavisk-app: --socket is required \\(the lodray daemon supplies it\\)\n$");
}

}  // namespace
}  // namespace tavisk
