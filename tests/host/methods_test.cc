/*
 * Starts the adapter as a child process with a shell-script backend at the front of its PATH, then
 * talks to it over its socket in length-prefixed JSON frames. Replies are compared as exact text,
 * so the tests pin down both the routing and the wire form of replies. SetUp reads the virtual
 * Verbose() to decide whether TAVISK_APP_VERBOSE is set, which lets the verbose subclass reuse the
 * fixture and check the per-call log lines. Those lines are read only after SIGTERM and Wait, once
 * the adapter's stderr is complete.
 */
#include "host/methods.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "common/json.h"
#include "common/text.h"
#include "host/help.h"
#include "host/verbose.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

// The adapter run with a fake backend named tavisk on its PATH that prints
// its arguments, "#", and its standard input; "die" as its first argument
// makes it kill itself with SIGKILL, "env" print its environment, "hang
// FILE" write its pid to FILE and sleep.
class MethodsAppTest : public ::testing::Test {
 protected:
  // The value of TAVISK_APP_VERBOSE for the adapter; null leaves it unset.
  virtual const char* Verbose() const { return nullptr; }

  // The script and manifest are written before the adapter starts, and the adapter is then given
  // an environment holding only this PATH, so bin_ comes first when the adapter looks for the
  // backend by name.
  void SetUp() override {
    bin_ = dir_.Join("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    // The hang branch writes its pid to a .tmp file and renames it, so a reader never sees half a
    // pid; exec keeps that pid for the sleeping process. The version branch's trailing space and
    // newline are stripped from the reply, which shows only the JSON value.
    testkit::WriteFile(
        bin_ + "/tavisk",
        "#!/bin/sh\n"
        "if [ \"$1\" = tavisk ] && [ \"$2\" = version ]; then echo '{\"version\": \"9.9\"} '; exit 0; fi\n"
        "if [ \"$1\" = die ]; then kill -9 $$; fi\n"
        "if [ \"$1\" = env ]; then env; exit 0; fi\n"
        "if [ \"$1\" = hang ]; then echo $$ > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; exec sleep 60; fi\n"
        "printf '%s|' \"$@\"; printf '#'; cat\n",
        0755);
    // Supplies the version "1.4.0" that the help test passes to BuildHelpDoc.
    testkit::WriteFile(dir_.Join("manifest.json"), R"({"app_version":"1.4.0"})");
    sock_ = dir_.Join("app.sock");
    std::vector<std::string> env{"PATH=" + bin_ + ":/usr/bin:/bin"};
    // Verbose() is virtual and is called from SetUp, after the object is fully built, so the
    // subclass override takes effect here.
    if (Verbose() != nullptr) env.push_back(std::string("TAVISK_APP_VERBOSE=") + Verbose());
    app_ = std::make_unique<testkit::AppProcess>(
        std::vector<std::string>{"-socket", sock_, "-manifest", dir_.Join("manifest.json")}, env);
    // Waiting for the listening line keeps the first client connect from racing the bind.
    ASSERT_TRUE(app_->WaitForStderr("tavisk-app: listening on " + sock_)) << app_->stderr_text();
  }

  // Every request uses req_id "r1", so the expected replies can be fixed strings. A receive
  // failure comes back as "<message>", which makes EXPECT_EQ show the cause.
  std::string Call(testkit::Client& c, const std::string& method, const std::string& payload) {
    // Built by hand so that the payload travels with its spaces.
    std::string body = R"({"type":"req","req_id":"r1","method":)";
    json::AppendString(&body, method);
    // An empty payload drops the key entirely. For tavisk.exec this runs the backend with no
    // arguments: printf '%s|' with no arguments still prints one "|", then "#" and the empty
    // stdin, giving "|#".
    if (!payload.empty()) body += R"(,"payload":)" + payload;
    body += "}";
    EXPECT_TRUE(c.SendRaw(testkit::FrameBytes(body)).ok());
    auto reply = c.ReceiveBody();
    return reply.ok() ? reply.value() : "<" + reply.error().message() + ">";
  }

  testkit::TempDir dir_;
  std::string bin_;
  std::string sock_;
  std::unique_ptr<testkit::AppProcess> app_;
};

TEST_F(MethodsAppTest, BackendDiesWithTheAdapter) {
  // SIGKILL leaves the adapter no way to end its backend itself.
  testkit::Client c(sock_);
  ASSERT_TRUE(c.connected());
  const std::string pid_file = dir_.Join("backend.pid");
  // The reply is never awaited because the backend sleeps. Only the pid file shows that it
  // started.
  ASSERT_TRUE(c.SendRaw(testkit::FrameBytes(
                            R"({"type":"req","req_id":"r1","method":"tavisk.exec","payload":{"args":["hang",")" +
                            pid_file + R"("]}})"))
                  .ok());
  const pid_t backend = testkit::WaitPidFile(pid_file, std::chrono::seconds(30));
  ASSERT_GT(backend, 0) << app_->stderr_text();
  app_->Signal(SIGKILL);
  ASSERT_NE(app_->Wait(), -1);
  // A bound for correctness, not a timing: the kernel signals at once.
  const bool ended = testkit::WaitProcessEnded(backend, std::chrono::seconds(10));
  // Clears out a backend that survived, so a failed test does not leave a sleeping process behind.
  if (!ended) ::kill(backend, SIGKILL);
  EXPECT_TRUE(ended) << "the backend outlived the adapter";
}

// The status payload {"x":"y"} is ignored. The path "a b" stays one argument. An array path
// arrives as its JSON text with spaces intact. Parameter names are case-sensitive, so "Path"
// counts as missing. Method names must match exactly, including case and trailing blanks.
TEST_F(MethodsAppTest, MethodsReachTheBackend) {
  testkit::Client c(sock_);
  ASSERT_TRUE(c.connected());
  struct Case {
    const char* method;
    const char* payload;
    const char* reply;
  } cases[] = {
      {"tavisk.version", "", R"({"type":"reply","req_id":"r1","payload":{"version":"9.9"}})"},
      {"tavisk.status", R"({"x":"y"})",
       R"({"type":"reply","req_id":"r1","payload":{"exit":0,"stderr":"","stdout":"tavisk|status|#","truncated":false}})"},
      {"tavisk.scan", R"({"path":"a b","stdin":"hello"})",
       R"({"type":"reply","req_id":"r1","payload":{"exit":0,"stderr":"","stdout":"tavisk|scan|a b|#hello","truncated":false}})"},
      {"tavisk.scan", R"({"path":["a", "b"]})",
       R"({"type":"reply","req_id":"r1","payload":{"exit":0,"stderr":"","stdout":"tavisk|scan|[\"a\", \"b\"]|#","truncated":false}})"},
      {"tavisk.scan", "{}", R"({"type":"err","req_id":"r1","error":"backend: missing required param(s): path"})"},
      {"tavisk.scan", R"({"Path":"f"})",
       R"({"type":"err","req_id":"r1","error":"backend: missing required param(s): path"})"},
      {"tavisk.exec", R"({"args":["scan","./file"],"stdin":"in"})",
       R"({"type":"reply","req_id":"r1","payload":{"exit":0,"stderr":"","stdout":"scan|./file|#in","truncated":false}})"},
      {"tavisk.exec", "",
       R"({"type":"reply","req_id":"r1","payload":{"exit":0,"stderr":"","stdout":"|#","truncated":false}})"},
      {"TAVISK.SCAN", R"({"path":"f"})", R"({"type":"err","req_id":"r1","error":"method not found: TAVISK.SCAN"})"},
      {"tavisk.scan ", R"({"path":"f"})", R"({"type":"err","req_id":"r1","error":"method not found: tavisk.scan "})"},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::string(cs.method) + " " + cs.payload);
    EXPECT_EQ(Call(c, cs.method, cs.payload), cs.reply);
  }
  // A payload with the wrong shape is refused before the backend runs.
  const std::string bad = Call(c, "tavisk.exec", R"({"args":"scan"})");
  // rfind with position 0 is a starts-with check, because the end of the error message is not
  // fixed.
  EXPECT_EQ(
      bad.rfind(
          R"({"type":"err","req_id":"r1","error":"passthrough payload must be {\"args\":[...],\"stdin\"?:\"...\"}: )",
          0),
      0u)
      << bad;
  EXPECT_EQ(Call(c, "tavisk.help", "").rfind(R"({"type":"reply","req_id":"r1","payload":{)", 0), 0u);

  // The verbose log is off by default: the log holds no call line.
  app_->Signal(SIGTERM);
  ASSERT_NE(app_->Wait(), -1);
  EXPECT_EQ(app_->stderr_text().find("tavisk-app: call"), std::string::npos) << app_->stderr_text();
}

TEST_F(MethodsAppTest, HelpAnswersFromMemoryWhateverThePayload) {
  // Remove the backend: help must not need it.
  ASSERT_EQ(::unlink((bin_ + "/tavisk").c_str()), 0);
  testkit::Client c(sock_);
  const std::string want =
      R"({"type":"reply","req_id":"r1","payload":)" + EncodeHelpDoc(BuildHelpDoc("1.4.0")).text() + "}";
  EXPECT_EQ(Call(c, "tavisk.help", ""), want);
  EXPECT_EQ(Call(c, "tavisk.help", R"([1, 2, {"a": null}])"), want);
  // Without the backend, a forwarding method fails with the run-failure form.
  const std::string reply = Call(c, "tavisk.version", "");
  // Both checks look only at the fixed start of the error and at its end, where ": " comes just
  // before the body closes.
  EXPECT_EQ(reply.rfind(R"({"type":"err","req_id":"r1","error":"backend: tavisk: )", 0), 0u) << reply;
  EXPECT_NE(reply.find(R"(: "})"), std::string::npos) << reply;
}

// Only the exact text "1" enables logging: unset, empty, "01" and padded forms all leave it off.
TEST(Verbose, OnlyTheValueOneTurnsItOn) {
  EXPECT_TRUE(VerboseEnabled("1"));
  for (const char* off : {static_cast<const char*>(nullptr), "", "0", "true", "yes", "01", "1 ", " 1"}) {
    SCOPED_TRACE(off == nullptr ? "unset" : off);
    EXPECT_FALSE(VerboseEnabled(off));
  }
}

class VerboseMethodsAppTest : public MethodsAppTest {
 protected:
  const char* Verbose() const override { return "1"; }

  // The error text of an "err" reply body.
  static std::string ReplyError(const std::string& body) {
    // Returns "" when the body does not parse; the failed EXPECT has already recorded the problem.
    auto env = ipc::UnmarshalEnvelope(body);
    EXPECT_TRUE(env.ok()) << body;
    return env.ok() ? env->Error : "";
  }
};

TEST_F(VerboseMethodsAppTest, EachCallLogsOneLine) {
  testkit::Client c(sock_);
  ASSERT_TRUE(c.connected());
  // 20 bytes: the 18-byte JSON object plus a space and a newline. The scan output is 25 bytes:
  // "tavisk|scan|" (12), the 6-byte argument, "|#" and "hello", so its stdin_bytes is 5.
  const std::string version_out = "{\"version\": \"9.9\"} \n";
  const std::string scan_out = "tavisk|scan|a \"b\"\n|#hello";
  EXPECT_EQ(Call(c, "tavisk.version", R"({"stdin":""})"),
            R"({"type":"reply","req_id":"r1","payload":{"version":"9.9"}})");
  // An argument with a quote and a newline stays inside one quoted text.
  EXPECT_NE(Call(c, "tavisk.scan", R"({"path":"a \"b\"\n","stdin":"hello"})").find(R"("truncated":false)"),
            std::string::npos);
  // The backend kills itself with signal 9. The reply gives exit -1, and the log line shows
  // signal=9 instead of an exit field.
  EXPECT_NE(Call(c, "tavisk.exec", R"({"args":["die","x"],"stdin":"abc"})").find(R"({"exit":-1,)"), std::string::npos);
  Call(c, "tavisk.scan", "{}");
  // A payload of the wrong shape is logged as reply=err with no argv, since it is refused before
  // any run.
  const std::string bad_payload = ReplyError(Call(c, "tavisk.status", "[1]"));
  EXPECT_FALSE(bad_payload.empty());
  Call(c, "tavisk.help", "");
  // Without the backend the run fails to start: argv, but no exit status.
  ASSERT_EQ(::unlink((bin_ + "/tavisk").c_str()), 0);
  // A backend that fails to start is logged with argv and stdin_bytes but no exit status, duration
  // or output counts.
  const std::string not_found = ReplyError(Call(c, "tavisk.version", ""));
  EXPECT_EQ(not_found.rfind("backend: tavisk: ", 0), 0u) << not_found;
  // No call line for a method that does not exist.
  Call(c, "tavisk.nothing", "");

  app_->Signal(SIGTERM);
  ASSERT_NE(app_->Wait(), -1);
  // Expected lines follow call order. The expected text holds duration=Nms rather than a measured
  // number. There is no line for tavisk.nothing.
  const std::vector<std::string> want = {
      R"(tavisk-app: call method="tavisk.version" req_id="r1" argv=["tavisk" "tavisk" "version"] stdin_bytes=0 exit=0 duration=Nms stdout_bytes=)" +
          std::to_string(version_out.size()) + " stderr_bytes=0 truncated=false reply=json",
      R"(tavisk-app: call method="tavisk.scan" req_id="r1" argv=["tavisk" "tavisk" "scan" "a \"b\"\n"] stdin_bytes=5 exit=0 duration=Nms stdout_bytes=)" +
          std::to_string(scan_out.size()) + " stderr_bytes=0 truncated=false reply=record",
      R"(tavisk-app: call method="tavisk.exec" req_id="r1" argv=["tavisk" "die" "x"] stdin_bytes=3 signal=9 duration=Nms stdout_bytes=0 stderr_bytes=0 truncated=false reply=record)",
      R"(tavisk-app: call method="tavisk.scan" req_id="r1" reply=err error="backend: missing required param(s): path")",
      R"(tavisk-app: call method="tavisk.status" req_id="r1" reply=err error=)" + Quote(bad_payload),
      R"(tavisk-app: call method="tavisk.help" req_id="r1" reply=help)",
      R"(tavisk-app: call method="tavisk.version" req_id="r1" argv=["tavisk" "tavisk" "version"] stdin_bytes=0 reply=err error=)" +
          Quote(not_found),
  };
  EXPECT_EQ(testkit::LogLines(app_->stderr_text(), "tavisk-app: call"), want) << app_->stderr_text();
}

TEST_F(VerboseMethodsAppTest, TheSettingNeverReachesTheBackend) {
  testkit::Client c(sock_);
  // PATH shows that the adapter passes its environment through to the backend. The verbose
  // variable is the one it leaves out.
  const std::string reply = Call(c, "tavisk.exec", R"({"args":["env"]})");
  EXPECT_NE(reply.find("PATH="), std::string::npos) << reply;
  EXPECT_EQ(reply.find("TAVISK_APP_VERBOSE"), std::string::npos) << reply;
}

TEST(MethodsApp, VersionIsUnknownWithoutManifestEvenWithApp) {
  testkit::TempDir dir;
  const std::string sock = dir.Join("a.sock");
  auto env = testkit::BaseEnv();
  // APP points at a directory that holds a manifest, but no -manifest flag is given, and help
  // still reports version "unknown".
  env.push_back("APP=" + dir.path());
  testkit::WriteFile(dir.Join("manifest.json"), R"({"app_version":"7"})");
  testkit::AppProcess app({"--socket", sock}, env);
  ASSERT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
  testkit::Client c(sock);
  ipc::Envelope req{.Type = "req", .ReqID = "h", .Method = "tavisk.help"};
  ASSERT_TRUE(c.Send(req).ok());
  auto reply = c.Receive();
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(reply->Payload.text().find(R"("version":"unknown")"), std::string::npos);
}

}  // namespace
}  // namespace tavisk
