// The manual pages doc/tavisk-app.1 and doc/tavisk-call.1 against the
// programs of this build: every option that a program's usage text lists
// is documented in its page, the EXIT STATUS section lists exactly the
// statuses the code exits with, every environment variable the code reads
// by name is in the ENVIRONMENT section, and each page renders without a
// warning from groff or man.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "backend/exec.h"
#include "client/options.h"
#include "common/log.h"
#include "host/cli.h"
#include "process/env.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

// Runs argv[0] (an absolute path) with `extra_env` added to this process's
// environment, bounded by 60 seconds.
testkit::RunResult runTool(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  testkit::RunOptions opt;
  opt.env = CurrentEnviron();
  opt.env->insert(opt.env->end(), extra_env.begin(), extra_env.end());
  return testkit::Run(argv, opt);
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The options that a usage text lists: every line that starts with blanks
// and a dash names one, or two separated by ", " ("  -addr string",
// "  --socket PATH ...", "  -h, --help ..."). Returned as written.
std::vector<std::string> usageOptions(const std::string& usage) {
  std::vector<std::string> opts;
  size_t pos = 0;
  while (pos < usage.size()) {
    size_t end = usage.find('\n', pos);
    if (end == std::string::npos) end = usage.size();
    const std::string line = usage.substr(pos, end - pos);
    pos = end + 1;
    size_t i = line.find_first_not_of(" \t");
    if (i == 0 || i == std::string::npos || line[i] != '-') continue;
    for (;;) {
      size_t j = i;
      while (j < line.size() && line[j] == '-') ++j;
      size_t k = j;
      while (k < line.size() && isNameChar(line[k])) ++k;
      if (k == j) break;
      opts.push_back(line.substr(i, k - i));
      if (line.compare(k, 3, ", -") != 0) break;
      i = k + 2;
    }
  }
  return opts;
}

// The page's text with roff's dash and font escapes resolved ("\-\-socket",
// "\fB\-h\fR", "\f[B]x\f[]"), so that options can be searched as typed.
std::string plainRoff(const std::string& src) {
  std::string out;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] != '\\' || i + 1 >= src.size()) {
      out += src[i];
      continue;
    }
    const char c = src[i + 1];
    if (c == '-') {
      out += '-';
      ++i;
    } else if (c == '&' || c == '%') {
      ++i;
    } else if (c == 'f' && i + 2 < src.size()) {
      if (src[i + 2] == '[') {
        const size_t close = src.find(']', i + 3);
        i = close == std::string::npos ? src.size() : close;
      } else {
        i += 2;
      }
    } else {
      out += src[i];
    }
  }
  return out;
}

// The options of `opts` that `page` (plain text) never mentions. An option
// counts as mentioned with one or two dashes: "-addr" is found in "--addr".
// A name inside a longer name ("-h" in "--help") does not count.
std::vector<std::string> missingOptions(const std::vector<std::string>& opts, const std::string& page) {
  std::vector<std::string> missing;
  for (const std::string& opt : opts) {
    const std::string needle = "-" + opt.substr(opt.find_first_not_of('-'));
    bool found = false;
    for (size_t at = page.find(needle); at != std::string::npos && !found; at = page.find(needle, at + 1)) {
      const bool before_ok = at == 0 || !isNameChar(page[at - 1]) || page[at - 1] == '-';
      const size_t after = at + needle.size();
      found = before_ok && (after == page.size() || !isNameChar(page[after]));
    }
    if (!found) missing.push_back(opt);
  }
  return missing;
}

std::string docPath(const std::string& name) { return std::string(TAVISK_SOURCE_DIR) + "/doc/" + name; }

// The roff source of section `name` of a page: from its ".SH" line to the
// next one; empty when the page has no such section.
std::string sectionOf(const std::string& src, const std::string& name) {
  const std::string head = ".SH " + name + "\n";
  size_t at = src.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  const size_t end = src.find("\n.SH ", at - 1);
  return src.substr(at, end == std::string::npos ? std::string::npos : end + 1 - at);
}

// The statuses an EXIT STATUS section lists: the tag of each ".TP" item
// that is a number (".TP" then ".B 2"), in order.
std::vector<int> listedStatuses(const std::string& section) {
  static const std::regex tag("\\.B ([0-9]{1,3})");
  std::vector<int> out;
  bool after_tp = false;
  size_t pos = 0;
  while (pos < section.size()) {
    size_t end = section.find('\n', pos);
    if (end == std::string::npos) end = section.size();
    const std::string line = section.substr(pos, end - pos);
    pos = end + 1;
    std::smatch m;
    if (after_tp && std::regex_match(line, m, tag)) out.push_back(std::stoi(m[1].str()));
    after_tp = line == ".TP";
  }
  return out;
}

// The environment variables that the sources under `dir` read by name:
// getenv("NAME") in any .cc or .h file below it.
std::set<std::string> getenvNames(const std::string& dir) {
  static const std::regex call("getenv\\(\"([A-Za-z_][A-Za-z0-9_]*)\"\\)");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cc" && ext != ".h")) continue;
    const std::string text = testkit::ReadFileOrEmpty(entry.path().string());
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) names.insert((*it)[1].str());
  }
  return names;
}

// The names of `names` that `text` never mentions as a whole name ("PATH"
// is not found in "MANPATH" or "PATH_MAX").
std::vector<std::string> missingNames(const std::set<std::string>& names, const std::string& text) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    bool found = false;
    for (size_t at = text.find(name); at != std::string::npos && !found; at = text.find(name, at + 1)) {
      const size_t after = at + name.size();
      found = (at == 0 || !isNameChar(text[at - 1]) || text[at - 1] == '-') &&
              (after == text.size() || !isNameChar(text[after]));
    }
    if (!found) missing.push_back(name);
  }
  return missing;
}

// What groff and man print on standard error while rendering `page`.
std::string renderWarnings(const std::string& page) {
  std::string warnings;
  testkit::RunResult groff = runTool({"/usr/bin/groff", "-man", "-ww", "-z", page});
  EXPECT_TRUE(groff.start_error.ok()) << "groff: " << groff.start_error.message()
                                      << " (scripts/install-deps.sh installs groff-base)";
  if (groff.status != 0) warnings += "groff failed\n";
  warnings += groff.err;
  // man runs its formatter in a sandbox that some containers refuse.
  testkit::RunResult man =
      runTool({"/usr/bin/man", "--warnings", "-l", page}, {"MANWIDTH=80", "MAN_DISABLE_SECCOMP=1"});
  EXPECT_TRUE(man.start_error.ok()) << "man: " << man.start_error.message()
                                    << " (scripts/install-deps.sh installs man-db)";
  if (man.status != 0) warnings += "man failed\n";
  warnings += man.err;
  return warnings;
}

#ifdef TAVISK_CALL_PATH

TEST(ManPageTest, EveryUsageOptionIsInThePage) {
  struct Case {
    std::string program;
    std::string help_arg;
    std::string page;
    size_t min_options;
  };
  const Case cases[] = {
      {TAVISK_APP_PATH, "-h", "tavisk-app.1", 6},  // addr ... socket
      {TAVISK_CALL_PATH, "--help", "tavisk-call.1", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    testkit::RunResult help = runTool({c.program, c.help_arg});
    EXPECT_EQ(help.status, 0);
    // tavisk-app prints its usage on standard error, tavisk-call on output.
    const std::vector<std::string> opts = usageOptions(help.out + help.err);
    EXPECT_GE(opts.size(), c.min_options) << help.out << help.err;
    const std::string page = plainRoff(testkit::ReadFileOrEmpty(docPath(c.page)));
    EXPECT_EQ(missingOptions(opts, page), std::vector<std::string>{});
  }
}

TEST(ManPageTest, PagesRenderWithoutWarnings) {
  for (const char* page : {"tavisk-app.1", "tavisk-call.1"}) {
    EXPECT_EQ(renderWarnings(docPath(page)), "") << page;
  }
}

#endif

TEST(ManPageTest, ExitStatusesAreThoseOfTheCode) {
  struct Case {
    std::string page;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"tavisk-app.1", {kExitOk, kFatalExitStatus, kExitBadUsage}},
      {"tavisk-call.1", {client::kExitOk, client::kExitErrReply, client::kExitFailure}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    std::vector<int> want = c.statuses;
    std::sort(want.begin(), want.end());
    std::vector<int> listed = listedStatuses(sectionOf(testkit::ReadFileOrEmpty(docPath(c.page)), "EXIT STATUS"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, want);
  }
}

// tavisk-app reads what its own sources read (everything but the client)
// and passes the backend the variables of baseEnvKeys; tavisk-call reads
// what src/client reads, which links common and ipc only for their codecs.
TEST(ManPageTest, EveryEnvironmentVariableReadIsInThePage) {
  const std::string src = std::string(TAVISK_SOURCE_DIR) + "/src";
  std::set<std::string> app;
  for (const auto& dir : std::filesystem::directory_iterator(src)) {
    if (dir.is_directory() && dir.path().filename() != "client") {
      const std::set<std::string> names = getenvNames(dir.path().string());
      app.insert(names.begin(), names.end());
    }
  }
  app.insert(baseEnvKeys.begin(), baseEnvKeys.end());
  EXPECT_GE(app.size(), 10u) << "is getenv still called by name?";
  const std::string app_env = plainRoff(sectionOf(testkit::ReadFileOrEmpty(docPath("tavisk-app.1")), "ENVIRONMENT"));
  EXPECT_EQ(missingNames(app, app_env), std::vector<std::string>{});

  const std::set<std::string> call = getenvNames(src + "/client");
  const std::string call_env = plainRoff(sectionOf(testkit::ReadFileOrEmpty(docPath("tavisk-call.1")), "ENVIRONMENT"));
  EXPECT_EQ(missingNames(call, call_env), std::vector<std::string>{});
  EXPECT_EQ(call.empty(), call_env.find("reads no environment variables") != std::string::npos) << call_env;
}

// The checks above catch what they are meant to: a usage option the
// page lacks, and markup that renders with a warning.
TEST(ManPageTest, ChecksCatchAMissingOptionAndBadMarkup) {
  const std::string usage =
      "Usage: x [options]\n"
      "  --socket PATH   where\n"
      "  -cap-state string\n"
      "    \tthe state\n"
      "  -h, --help      this text\n"
      "a --prose-option is not listed\n";
  EXPECT_EQ(usageOptions(usage), (std::vector<std::string>{"--socket", "-cap-state", "-h", "--help"}));

  const std::string page =
      plainRoff(".TP\n.BI \\-\\-socket \" path\"\n.TP\n.B \\-\\-cap\\-state\n.TP\n.BR \\-\\-help\n");
  EXPECT_EQ(missingOptions(usageOptions(usage), page), std::vector<std::string>{"-h"});
  EXPECT_EQ(missingOptions({"-h"}, plainRoff(".BR \\fB\\-h\\fR ,")), std::vector<std::string>{});
  EXPECT_EQ(missingOptions({"--socket"}, "--socket-path only"), std::vector<std::string>{"--socket"});

  const std::string page_src =
      ".SH EXIT STATUS\n.TP\n.B 0\n.TP\n.B 3\nworse\n.B 4\n.SH ENVIRONMENT\n.TP\n.B PATH\n.TP\n.B 9\n";
  EXPECT_EQ(listedStatuses(sectionOf(page_src, "EXIT STATUS")), (std::vector<int>{0, 3}));
  EXPECT_EQ(sectionOf(page_src, "ENVIRONMENT"), ".TP\n.B PATH\n.TP\n.B 9\n");
  EXPECT_EQ(sectionOf(page_src, "FILES"), "");
  EXPECT_EQ(missingNames({"PATH", "HOME", "APP"}, "MANPATH, PATH_MAX, HOMEDIR and APP"),
            (std::vector<std::string>{"HOME", "PATH"}));

  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("a.cc"), "x = ::getenv(\"ONE\"); y = std::getenv(\"TWO\"); getenv(name);");
  testkit::WriteFile(dir.Join("b.txt"), "getenv(\"NOT_SOURCE\")");
  EXPECT_EQ(getenvNames(dir.path()), (std::set<std::string>{"ONE", "TWO"}));
  const std::string bad = dir.Join("bad.1");
  testkit::WriteFile(bad, ".TH BAD 1\n.SH NAME\nbad \\- a page\n.SH DESCRIPTION\n\\fBbold\n.XX unknown\n\\*[nosuch]\n");
  EXPECT_NE(renderWarnings(bad), "");
}

}  // namespace
}  // namespace tavisk
