/*
 * Runs Runner end to end against small /bin/sh scripts written into a temporary directory. Runner
 * takes a base command, the names of extra environment variables to pass on, and a grace period.
 * Run returns the backend's stdout, trimmed and compacted, when it is one JSON value and the exit
 * status is 0. Otherwise it returns a record of exit status, stderr, stdout and a truncation flag.
 * The tests check output shaping, capture limits, how stdin, arguments and environment reach the
 * child, failure messages, and the handling of deadlines and output held open by leftover
 * processes.
 */
#include "backend/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "testutil/app_process.h"

namespace tavisk {
namespace {

// Saves the variables the runner reads and restores them when the test ends,
// so that tests may set the adapter's environment freely.
testkit::ScopedEnv runnerEnv() {
  // These are the variables the runner forwards, plus "APP", which EnvironmentIsExact sets to show
  // that an unlisted variable never reaches the child.
  return testkit::ScopedEnv({"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "APP"});
}

// n_ lives in the fixture, so the first RunScript of each test writes "backend0";
// OutputHeldOpenPastGrace relies on that name in its expected message.
class RunnerTest : public ::testing::Test {
 protected:
  // An executable /bin/sh script in the test's directory.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Join(name);
    // Mode 0755 and the shebang let the runner execute the file directly, with no shell named in
    // its command.
    testkit::WriteFile(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }
  // Runs `body` as the backend with no arguments.
  Result<std::string> RunScript(const std::string& body, const Call& call = Call{},
                                std::chrono::milliseconds grace = kDefaultGrace, RunReport* report = nullptr) {
    // A Passthrough spec with an empty Call gives the script no arguments, so each body sees only
    // its own code.
    Runner r({Script("backend" + std::to_string(n_++), body)}, {"HOME", "TMPDIR"}, grace);
    return r.Run(Context::Background(), Spec{.Passthrough = true}, call, report);
  }
  // Kills the background process whose pid a backend wrote to `file`.
  void KillRecorded(const std::string& file) {
    std::string text = testkit::ReadFileOrEmpty(dir_.Join(file));
    pid_t pid = static_cast<pid_t>(std::stol(text));
    // The pid > 1 check keeps a recorded 0 or negative value from becoming kill(0, ...) or
    // kill(-1, ...), which would signal the test's own process group or every process it may
    // signal.
    if (pid > 1) ::kill(pid, SIGKILL);
  }

  testkit::TempDir dir_;
  int n_ = 0;
};

// err and out are inserted as they are, so callers pass text that is already JSON-escaped, the way
// the runner writes it.
std::string record(int exit, const std::string& err, const std::string& out, bool truncated) {
  return "{\"exit\":" + std::to_string(exit) + ",\"stderr\":\"" + err + "\",\"stdout\":\"" + out +
         "\",\"truncated\":" + (truncated ? "true" : "false") + "}";
}

TEST_F(RunnerTest, ShapesOutput) {
  struct Case {
    std::string name, body, want;
  };
  const Case cases[] = {
      {"object and newline", R"(printf '{"a":1}\n')", R"({"a":1})"},
      {"bare number in blanks", R"(printf '  42 \n\n')", "42"},
      {"unicode blanks trimmed", R"(printf '\302\240{"a":1}\343\200\200\342\200\250')", R"({"a":1})"},
      {"compacted", R"(printf '{ "a" : [1, 2] }')", R"({"a":[1,2]})"},
      {"escaped while compacted", R"(printf '\t["<\377>", "\342\200\250"]\n')", R"(["\u003c\ufffd\u003e","\u2028"])"},
      {"stderr discarded on success", R"(echo noise >&2; echo true)", "true"},
      {"two values", R"(printf '{"a":1}\n{"b":2}\n')", record(0, "", R"({\"a\":1}\n{\"b\":2})", false)},
      {"trailing garbage", R"(echo '{"a":1} x')", record(0, "", R"({\"a\":1} x)", false)},
      {"nothing at all", "exit 0", R"({"exit":0,"stderr":"","stdout":"","truncated":false})"},
      {"blank only", R"(printf ' \n\t')", record(0, "", "", false)},
      {"json with status 3", R"(echo '{"a":1}'; echo bad >&2; exit 3)", record(3, "bad", R"({\"a\":1})", false)},
      {"status 255", "printf x; exit 255", record(255, "", "x", false)},
      {"killed by a signal", "echo before; kill -9 $$", record(-1, "", "before", false)},
      {"escaping", R"(printf ' <b>&"\\ \001\n' >&2; printf '\377'; exit 1)",
       record(1, R"(\u003cb\u003e\u0026\"\\ \u0001)", R"(\ufffd)", false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = RunScript(c.body);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(RunnerTest, OutputLimits) {
  // 4194302 'a' bytes plus the two quotes make stdout exactly 4194304 bytes, the capture limit the
  // cases below probe.
  const std::string fill = "head -c 4194302 /dev/zero | tr '\\0' a";
  const std::string json = "\"" + std::string(4194302, 'a') + "\"";
  // Exactly the limit: held whole, passed through.
  Result<std::string> r = RunScript("printf '\"'; " + fill + "; printf '\"'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // == inside EXPECT_TRUE prints only the size on failure instead of megabytes of text.
  EXPECT_TRUE(*r == json) << r->size();
  // One byte more: the first 4194304 held, the record says truncated.
  r = RunScript("printf '\"'; " + fill + "; printf '\"\\n'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r == "{\"exit\":0,\"stderr\":\"\",\"stdout\":\"\\\"" + std::string(4194302, 'a') +
                        "\\\"\",\"truncated\":true}")
      << r->substr(0, 100);
  // Standard error beyond the limit does not spoil a JSON result...
  r = RunScript("head -c 5000000 /dev/zero >&2; echo '[1]'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "[1]");
  // ...but marks a record as truncated.
  r = RunScript("head -c 4194305 /dev/zero | tr '\\0' e >&2; echo out; exit 2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(*r == record(2, std::string(4194304, 'e'), "out", true)) << r->substr(0, 100);
}

// Outputs of every size the capture holds in a different way (a string,
// one reserved to a megabyte, a large block): the payload or the record is
// the same whichever way.
TEST_F(RunnerTest, LargeOutputsPassThroughOrBecomeRecords) {
  // Two million spaces take the capture past one megabyte with blanks alone.
  const std::string blanks = "head -c 2000000 /dev/zero | tr '\\0' ' '";
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    bool passed_json;  // what the run's report says the reply was
  };
  const std::string big = std::string(900000, 'b');
  const Case cases[] = {
      {"a value behind 2 MB of blanks", blanks + "; printf '{\"a\":1}'; " + blanks, "{\"a\":1}", true},
      {"900 KB of string, blanks around it", "printf '  \"'; head -c 900000 /dev/zero | tr '\\0' b; printf '\"\\n\\n'",
       "\"" + big + "\"", true},
      {"an array over 1 MB with blanks inside, compacted",
       "printf '[1,'; head -c 1200000 /dev/zero | tr '\\0' ' '; printf '2]'", "[1,2]", true},
      {"over 1 MB that is not one value", "head -c 1500000 /dev/zero | tr '\\0' c; printf ' x'",
       "{\"exit\":0,\"stderr\":\"\",\"stdout\":\"" + std::string(1500000, 'c') + " x\",\"truncated\":false}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunReport report;
    Result<std::string> r = RunScript(c.body, Call{}, kDefaultGrace, &report);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // passed_json tells whether the reply was the backend's own JSON or a record built by the
    // runner.
    EXPECT_EQ(report.passed_json, c.passed_json);
    // Sizes are compared first so that a mismatch shows a number, not the whole output.
    EXPECT_EQ(r->size(), c.want.size());
    EXPECT_TRUE(*r == c.want) << r->substr(0, 100);
  }
}

TEST_F(RunnerTest, StandardInput) {
  Call call;
  call.Stdin = "{\"in\":\"x\"}";
  // cat copies Stdin back and echo adds a newline, which the trimming removes.
  Result<std::string> r = RunScript("cat; echo", call);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "{\"in\":\"x\"}");
  // Empty Stdin: end of file at once.
  r = RunScript("cat; echo '\"eof\"'");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "\"eof\"");
  // A backend that never reads a large input is not failed for it.
  call.Stdin = std::string(1 << 20, 'z');
  // The script exits without reading 1 MiB of input; the failed write to its closed stdin must not
  // fail the run.
  r = RunScript("echo 1", call);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "1");
}

// A symlink named tavisk on PATH points to /bin/sh, so the base {"tavisk","-c"} runs the first
// template element as a shell script, and "${v}" and "${w}" become its $0 and $1. The script
// prints its own argv from /proc and exits 1, so the argv comes back in the record. The expected
// text shows the name "tavisk" as given, and "$(x) ;*" unexpanded, so no shell sits between the
// runner and the child.
TEST_F(RunnerTest, ArgumentsReachBackend) {
  auto guard = runnerEnv();
  // "tavisk" found on PATH is the shell itself, so /proc shows its own argv.
  ASSERT_EQ(::symlink("/bin/sh", dir_.Join("tavisk").c_str()), 0);
  ::setenv("PATH", (dir_.path() + ":/usr/bin:/bin").c_str(), 1);
  Runner r({"tavisk", "-c"}, {});
  Spec spec{.Args = {"tr '\\0' '\\n' < /proc/$$/cmdline; exit 1", "${v}", "${w}"}};
  Call call;
  call.Params = ParamMap{{"v", "a b"}, {"w", "$(x) ;*"}};
  Result<std::string> out = r.Run(Context::Background(), spec, call);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(*out, record(1, "", R"(tavisk\n-c\ntr '\\0' '\\n' \u003c /proc/$$/cmdline; exit 1\na b\n$(x) ;*)", false));
}

TEST_F(RunnerTest, EnvironmentIsExact) {
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> set;
    std::string want;
  };
  const Case cases[] = {
      {"path and home", {{"HOME", "/h"}, {"PATH", "/p"}, {"APP", "/app"}}, "PATH=/p\nHOME=/h"},
      {"all, base order then extra keys",
       {{"TMPDIR", "/t"}, {"LC_CTYPE", "C"}, {"LC_ALL", "POSIX"}, {"LANG", "en"}, {"HOME", "/h"}, {"PATH", "/p"}},
       "PATH=/p\nLANG=en\nLC_ALL=POSIX\nLC_CTYPE=C\nHOME=/h\nTMPDIR=/t"},
      {"empty values kept", {{"LANG", ""}, {"TMPDIR", ""}}, "LANG=\nTMPDIR="},
      {"value with = and blanks", {{"HOME", "/a=b c"}}, "HOME=/a=b c"},
      {"none", {{"APP", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto guard = runnerEnv();
    // Clear unsets every saved variable, so only the case's own variables exist when the child
    // starts.
    guard.Clear();
    for (const auto& [k, v] : c.set) ::setenv(k, v, 1);
    // /usr/bin/env prints its environment and exits 0. That is not JSON, so the reply is a record
    // whose stdout lists exactly what was passed: PATH, LANG, LC_ALL and LC_CTYPE first, then HOME
    // and TMPDIR, each only when set, empty values kept.
    Runner r({"/usr/bin/env"}, {"HOME", "TMPDIR"});
    Result<std::string> out = r.Run(Context::Background(), Spec{.Passthrough = true}, Call{});
    ASSERT_TRUE(out.ok()) << out.error().message();
    // The lambda writes each newline of want as the two characters \n, the way the record escapes
    // it. env's final newline does not appear because the record's stdout is trimmed.
    EXPECT_EQ(*out, record(0, "", c.want.empty() ? "" : [&] {
      std::string s;
      for (char ch : c.want) s += ch == '\n' ? std::string("\\n") : std::string(1, ch);
      return s;
    }(), false));
  }
}

TEST_F(RunnerTest, RunFailures) {
  auto guard = runnerEnv();
  ::setenv("PATH", dir_.path().c_str(), 1);
  Spec pass{.Passthrough = true};

  Result<std::string> r = Runner({}, {}).Run(Context::Background(), pass, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "backend: no base command configured");

  // Not on PATH: "backend: tavisk: <cause>: ".
  r = Runner({"tavisk"}, {}).Run(Context::Background(), pass, Call{});
  ASSERT_FALSE(r.ok());
  Error cause = r.error().cause();
  ASSERT_FALSE(cause.ok());
  // The layout is "backend: <command>: <cause>: <stderr>"; nothing ran, so the stderr part is
  // empty and the message ends in ": ".
  EXPECT_EQ(r.error().message(), "backend: tavisk: " + cause.message() + ": ");

  ::unsetenv("PATH");
  r = Runner({"tavisk"}, {}).Run(Context::Background(), pass, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("backend: tavisk: ", 0), 0u);

  // Not executable.
  testkit::WriteFile(dir_.Join("plain"), "#!/bin/sh\n", 0644);
  r = Runner({dir_.Join("plain")}, {}).Run(Context::Background(), pass, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("backend: " + dir_.Join("plain") + ": ", 0), 0u);
  EXPECT_EQ(r.error().message().substr(r.error().message().size() - 2), ": ");

  // Missing parameter: returned unchanged, nothing started.
  std::string marker = dir_.Join("ran");
  // The script touches marker, so the marker's absence proves the command never started.
  std::string exe = Script("touch", "touch " + marker);
  r = Runner({exe}, {}).Run(Context::Background(), Spec{.Args = {"${a}", "${b}"}}, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "backend: missing required param(s): a");
  // A missing parameter is substitute's own error with no wrapped cause.
  EXPECT_TRUE(r.error().cause().ok());
  EXPECT_FALSE(testkit::PathExists(marker));

  // Context already ended: not started, the end of the context as cause.
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  h.Cancel();
  r = Runner({exe}, {}).Run(ctx, pass, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled));
  EXPECT_EQ(r.error().message(), "backend: " + exe + ": context canceled: ");
  EXPECT_FALSE(testkit::PathExists(marker));
}

// Builds a PATH entry that reaches the temporary directory through "../" steps from the working
// directory. For example, cwd "/home/u" gives "../../" followed by the directory path without its
// leading slash. The runner refuses to resolve the command through such a relative entry even
// though it names the right place; the same directory given as an absolute path then works.
TEST_F(RunnerTest, RelativePathDirectoryIsRefused) {
  auto guard = runnerEnv();
  Script("tavisk", "echo 1");
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  std::string rel;
  for (const char* p = cwd; *p; ++p) {
    if (*p == '/' && p[1] != '\0') rel += "../";
  }
  rel += dir_.path().substr(1);
  ::setenv("PATH", rel.c_str(), 1);
  Result<std::string> r = Runner({"tavisk"}, {}).Run(Context::Background(), Spec{.Passthrough = true}, Call{});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("relative to the current directory"), std::string::npos) << r.error().message();
  ::setenv("PATH", dir_.path().c_str(), 1);
  r = Runner({"tavisk"}, {}).Run(Context::Background(), Spec{.Passthrough = true}, Call{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, "1");
}

// The backgrounded sleep inherits stdout and stderr and keeps the pipes open after the script
// exits. After the 300 ms grace the runner stops waiting. With status 0 that is a failure whose
// cause names the grace and whose message ends with the captured "warn". With another status it is
// the usual record.
TEST_F(RunnerTest, OutputHeldOpenPastGrace) {
  const auto grace = std::chrono::milliseconds(300);
  // Status 0: a run failure once the grace has passed.
  Result<std::string> r = RunScript(
      "sleep 30 & echo $! > " + dir_.Join("bg1") + "; echo '{\"a\":1}'; echo warn >&2; exit 0", Call{}, grace);
  // The leftover sleep is killed before the assertions, so a failed assertion does not leave it
  // running for 30 seconds.
  KillRecorded("bg1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "backend: " + dir_.Join("backend0") + ": " + r.error().cause().message() + ": warn");
  EXPECT_NE(r.error().cause().message().find("300ms"), std::string::npos) << r.error().message();

  // Non-zero status: the record with what was captured.
  r = RunScript("sleep 30 & echo $! > " + dir_.Join("bg2") + "; echo partial; exit 3", Call{}, grace);
  KillRecorded("bg2");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, record(3, "", "partial", false));
}

// The script starts one helper in its own process group and one daemon in a new session via
// setsid. It waits until the daemon's pid file appears (written to d.tmp and renamed, so it is
// never read half-written), records its own pid and then execs sleep. When the 300 ms deadline
// passes, Run returns a record with exit -1 and what was captured. The group's helper must end and
// the daemon must survive.
TEST_F(RunnerTest, DeadlineKillsBackend) {
  // Its helper goes with it; one detached with setsid is left alone.
  std::string exe =
      Script("slow", "sleep 90 >/dev/null 2>&1 & echo $! > " + dir_.Join("helper") + "; setsid sh -c 'echo $$ > " +
                         dir_.Join("d.tmp") + "; mv " + dir_.Join("d.tmp") + " " + dir_.Join("daemon") +
                         "; exec sleep 90' >/dev/null 2>&1 & while [ ! -e " + dir_.Join("daemon") +
                         " ]; do sleep 0.01; done; echo $$ > " + dir_.Join("pid") +
                         "; echo partial; echo err >&2; exec sleep 30");
  CancelHandle h;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300), &h);
  Result<std::string> r = Runner({exe}, {}).Run(ctx, Spec{.Passthrough = true}, Call{});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, record(-1, "err", "partial", false));
  // Reaped: no longer a child of this process at all.
  pid_t pid = static_cast<pid_t>(std::stol(testkit::ReadFileOrEmpty(dir_.Join("pid"))));
  siginfo_t info{};
  // WNOHANG with WNOWAIT probes without reaping; ECHILD means the backend is no longer an unreaped
  // child, so Run has already collected it.
  EXPECT_TRUE(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
  const pid_t helper = static_cast<pid_t>(std::stol(testkit::ReadFileOrEmpty(dir_.Join("helper"))));
  EXPECT_TRUE(testkit::WaitProcessEnded(helper, std::chrono::seconds(10))) << "the helper outlived the call";
  const pid_t daemon = static_cast<pid_t>(std::stol(testkit::ReadFileOrEmpty(dir_.Join("daemon"))));
  // Signal 0 only checks that the process exists.
  EXPECT_EQ(::kill(daemon, 0), 0) << "a helper that left the group must not be signalled";
  KillRecorded("helper");
  KillRecorded("daemon");
}

// One const Runner is shared by eight threads, each with its own parameter and stdin. Each result
// must carry only its own values, so runs share no capture or pipe state.
TEST_F(RunnerTest, ConcurrentRunsGetTheirOwnResults) {
  const Runner runner({Script("echoer", "read x; printf '{\"arg\":\"%s\",\"in\":\"%s\"}' \"$1\" \"$x\"")},
                      {"HOME", "TMPDIR"});
  const Spec spec{.Args = {"${n}"}};
  constexpr int kRuns = 8;
  // Each thread fills only its own slot, so no lock is needed; the join below orders the writes
  // before the reads.
  std::vector<std::optional<Result<std::string>>> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      Call call;
      call.Params = ParamMap{{"n", std::to_string(i)}};
      call.Stdin = "in" + std::to_string(i) + "\n";
      results[i] = runner.Run(Context::Background(), spec, call);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().message();
    EXPECT_EQ(**results[i], "{\"arg\":\"" + std::to_string(i) + "\",\"in\":\"in" + std::to_string(i) + "\"}");
  }
}

}  // namespace
}  // namespace tavisk
