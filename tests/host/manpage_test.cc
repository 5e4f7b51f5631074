// The manual pages doc/tavisk-app.1 and doc/tavisk-call.1 against the
// programs of this build: every option that a program's usage text lists
// is documented in its page, and each page renders without a warning from
// groff or man.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/env.h"
#include "process/run.h"
#include "common/context.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

struct ToolRun {
  ProcessOutcome outcome;
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path) with `extra_env` added to this process's
// environment, bounded by 60 seconds.
ToolRun runTool(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  ProcessSpec spec;
  spec.path = argv[0];
  spec.argv = argv;
  spec.env = CurrentEnviron();
  spec.env.insert(spec.env.end(), extra_env.begin(), extra_env.end());
  CancelHandle h;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60), &h);
  ToolRun run{RunProcess(ctx, spec), "", ""};
  run.out = run.outcome.out.String();
  run.err = run.outcome.err.String();
  return run;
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

// What groff and man print on standard error while rendering `page`.
std::string renderWarnings(const std::string& page) {
  std::string warnings;
  ToolRun groff = runTool({"/usr/bin/groff", "-man", "-ww", "-z", page});
  EXPECT_TRUE(groff.outcome.start_error.ok()) << "groff: " << groff.outcome.start_error.message()
                                              << " (scripts/install-deps.sh installs groff-base)";
  if (!groff.outcome.exited || groff.outcome.exit_code != 0) warnings += "groff failed\n";
  warnings += groff.err;
  // man runs its formatter in a sandbox that some containers refuse.
  ToolRun man = runTool({"/usr/bin/man", "--warnings", "-l", page}, {"MANWIDTH=80", "MAN_DISABLE_SECCOMP=1"});
  EXPECT_TRUE(man.outcome.start_error.ok()) << "man: " << man.outcome.start_error.message()
                                            << " (scripts/install-deps.sh installs man-db)";
  if (!man.outcome.exited || man.outcome.exit_code != 0) warnings += "man failed\n";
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
    ToolRun help = runTool({c.program, c.help_arg});
    ASSERT_TRUE(help.outcome.exited);
    EXPECT_EQ(help.outcome.exit_code, 0);
    // tavisk-app prints its usage on standard error, tavisk-call on output.
    const std::vector<std::string> opts = usageOptions(help.out + help.err);
    EXPECT_GE(opts.size(), c.min_options) << help.out << help.err;
    const std::string page = plainRoff(testing::ReadFile(docPath(c.page)));
    EXPECT_EQ(missingOptions(opts, page), std::vector<std::string>{});
  }
}

TEST(ManPageTest, PagesRenderWithoutWarnings) {
  for (const char* page : {"tavisk-app.1", "tavisk-call.1"}) {
    EXPECT_EQ(renderWarnings(docPath(page)), "") << page;
  }
}

#endif

// The two checks above catch what they are meant to: a usage option the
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

  const std::string page = plainRoff(
      ".TP\n.BI \\-\\-socket \" path\"\n.TP\n.B \\-\\-cap\\-state\n.TP\n.BR \\-\\-help\n");
  EXPECT_EQ(missingOptions(usageOptions(usage), page), std::vector<std::string>{"-h"});
  EXPECT_EQ(missingOptions({"-h"}, plainRoff(".BR \\fB\\-h\\fR ,")), std::vector<std::string>{});
  EXPECT_EQ(missingOptions({"--socket"}, "--socket-path only"), std::vector<std::string>{"--socket"});

  testing::TempDir dir;
  const std::string bad = dir.Join("bad.1");
  testing::WriteFile(bad, ".TH BAD 1\n.SH NAME\nbad \\- a page\n.SH DESCRIPTION\n\\fBbold\n.XX unknown\n\\*[nosuch]\n");
  EXPECT_NE(renderWarnings(bad), "");
}

}  // namespace
}  // namespace tavisk
