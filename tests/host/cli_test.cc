/*
 * Tests the adapter's command-line layer through two calls: UsageText renders the help block for a
 * program path, and ParseCommandLine turns an argument list into a ParseOutcome. Each table-driven
 * test runs its arguments through ParseCommandLine and checks kind, exit_code, message and the
 * parsed options. Options take one or two dashes and a value after "=" or in the next argument,
 * and parsing stops at the first non-option, a lone dash or "--". Errors give kBad with code 2 and
 * a message that ends in the full usage text; help gives kHelp with code 0 and the usage text
 * alone.
 */
#include "host/cli.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavisk {
namespace {

// The whole path, directory included, appears in the usage header, so the expected text below
// repeats it exactly.
const char kProgram[] = "/opt/apps/x/tavisk-app";

TEST(CliTest, UsageText) {
  // Compared byte for byte: options sorted by name, each followed by "string" and a tab-indented
  // description line.
  EXPECT_EQ(UsageText(kProgram),
            "Usage of /opt/apps/x/tavisk-app:\n"
            "  -addr string\n"
            "    \tdaemon address (unused by this app)\n"
            "  -cap-state string\n"
            "    \tspend-cap state path (unused by this app)\n"
            "  -db string\n"
            "    \tper-app sqlite path (unused: this app is stateless)\n"
            "  -identity string\n"
            "    \tper-app identity path (unused by this app)\n"
            "  -manifest string\n"
            "    \tpath to the pinned manifest.json (its dir is the app root)\n"
            "  -socket string\n"
            "    \tunix socket path to listen on (provided by the lodray daemon)\n");
}

TEST(CliTest, ParseTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string socket;
    std::string manifest;
  };
  // A value-taking option swallows the next argument even when it looks like an option, so
  // {"-socket", "-manifest"} sets socket to "-manifest" and leaves manifest empty. A later
  // occurrence overwrites an earlier one, even with an empty value.
  const Case cases[] = {
      {"nothing", {}, "", ""},
      {"one dash, =", {"-socket=/run/a.sock"}, "/run/a.sock", ""},
      {"one dash, next", {"-socket", "/run/a.sock"}, "/run/a.sock", ""},
      {"two dashes, =", {"--socket=/run/a.sock"}, "/run/a.sock", ""},
      {"two dashes, next", {"--socket", "/run/a.sock"}, "/run/a.sock", ""},
      {"both", {"-socket", "/s", "--manifest=/m/manifest.json"}, "/s", "/m/manifest.json"},
      {"stops at a non-option", {"-socket", "/s", "extra", "-manifest", "/m/manifest.json"}, "/s", ""},
      {"stops at a lone dash", {"-socket=/s", "-", "-manifest=/m"}, "/s", ""},
      {"stops after --", {"-socket=/s", "--", "-manifest=/m"}, "/s", ""},
      {"ignores a bad option after the stop", {"x", "-nope", "---bad"}, "", ""},
      {"later value wins", {"-socket=/a", "--socket", "/b"}, "/b", ""},
      {"empty value", {"-socket=/a", "-socket="}, "", ""},
      {"empty value as next argument", {"-socket", ""}, "", ""},
      {"next argument taken even with a dash", {"-socket", "-manifest"}, "-manifest", ""},
      {"value keeps later =", {"-socket=a=b"}, "a=b", ""},
      {"value with spaces", {"-manifest", "/p q/manifest.json"}, "", "/p q/manifest.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParseOutcome out = ParseCommandLine(kProgram, c.args);
    // ASSERT rather than EXPECT, so a wrong kind prints the parser's message and skips option
    // checks that would then mean nothing.
    ASSERT_EQ(out.kind, ParseOutcome::kRun) << out.message;
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.options.socket, c.socket);
    EXPECT_EQ(out.options.manifest, c.manifest);
  }
}

TEST(CliTest, IgnoredOptionsAreAccepted) {
  // The four options this app ignores must still parse and keep their values, or the usual daemon
  // command line would end in kBad.
  ParseOutcome out = ParseCommandLine(
      kProgram, {"-addr", "127.0.0.1:1", "--db=/d.sqlite", "-identity", "/id", "-cap-state=/cap", "-socket", "/s"});
  ASSERT_EQ(out.kind, ParseOutcome::kRun) << out.message;
  EXPECT_EQ(out.options.addr, "127.0.0.1:1");
  EXPECT_EQ(out.options.db, "/d.sqlite");
  EXPECT_EQ(out.options.identity, "/id");
  EXPECT_EQ(out.options.cap_state, "/cap");
  EXPECT_EQ(out.options.socket, "/s");
}

TEST(CliTest, ErrorsAndHelp) {
  const std::string usage = UsageText(kProgram);
  struct Case {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    int code;
    std::string message;
  };
  // An unknown name is reported with one dash and without its value, so "--x=1" reads "-x".
  // Parsing ends at the first -h, so a later unknown "-x" is never reached.
  const Case cases[] = {
      {{"-x"}, ParseOutcome::kBad, 2, "flag provided but not defined: -x\n" + usage},
      {{"--x=1"}, ParseOutcome::kBad, 2, "flag provided but not defined: -x\n" + usage},
      {{"-Socket=/s"}, ParseOutcome::kBad, 2, "flag provided but not defined: -Socket\n" + usage},
      {{"-socket", "/s", "-x"}, ParseOutcome::kBad, 2, "flag provided but not defined: -x\n" + usage},
      {{"-socket"}, ParseOutcome::kBad, 2, "flag needs an argument: -socket\n" + usage},
      {{"-manifest=/m", "--cap-state"}, ParseOutcome::kBad, 2, "flag needs an argument: -cap-state\n" + usage},
      {{"---socket=/s"}, ParseOutcome::kBad, 2, "bad flag syntax: ---socket=/s\n" + usage},
      {{"-=x"}, ParseOutcome::kBad, 2, "bad flag syntax: -=x\n" + usage},
      {{"--=x"}, ParseOutcome::kBad, 2, "bad flag syntax: --=x\n" + usage},
      {{"-h"}, ParseOutcome::kHelp, 0, usage},
      {{"-help"}, ParseOutcome::kHelp, 0, usage},
      {{"--h"}, ParseOutcome::kHelp, 0, usage},
      {{"--help"}, ParseOutcome::kHelp, 0, usage},
      {{"-socket", "/s", "-h", "-x"}, ParseOutcome::kHelp, 0, usage},
      // After the stop, -h and unknown options are plain arguments.
      {{"--", "-h"}, ParseOutcome::kRun, 0, ""},
      {{"-socket", "-h"}, ParseOutcome::kRun, 0, ""},
  };
  for (const auto& c : cases) {
    // These cases have no name field, so the printed argument list labels a failure.
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseOutcome out = ParseCommandLine(kProgram, c.args);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.exit_code, c.code);
    EXPECT_EQ(out.message, c.message);
  }
}

}  // namespace
}  // namespace tavisk
