// Load and fault tests through the real binary: many connections at once,
// backends that die, hang or leave children behind, clients that vanish or
// send garbage, and SIGTERM with calls in flight. The backend is a small
// shell script named tavisk on the adapter's PATH.
//
// Suites named *Load* also run under ThreadSanitizer (scripts/test.sh), so
// they stay bounded: every wait has a limit and every loop a count.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "host/help.h"
#include "process/env.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The fake backend. Its first argument picks the behaviour:
//   echo ID          prints {"echo":"ID"} and exits 0
//   kill             prints "partial" and kills itself with SIGKILL
//   hang PIDFILE     starts a helper that sleeps for a minute (its pid in
//                    PIDFILE.helper), records its pid and sleeps for a minute
//   bg PIDFILE       leaves a sleeping child holding its output, exits 0
//   wait PIDFILE GO  records its pid, waits (at most 30 s) for GO to exist
constexpr char kBackend[] =
    "#!/bin/sh\n"
    "case \"$1\" in\n"
    "  echo) printf '{\"echo\":\"%s\"}' \"$2\" ;;\n"
    "  kill) echo partial; kill -KILL $$ ;;\n"
    "  hang) sleep 60 & echo $! > \"$2.helper\"\n"
    "    echo $$ > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; exec sleep 60 ;;\n"
    "  bg) sleep 60 & echo $! > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; echo '{\"a\":1}' ;;\n"
    "  wait) echo $$ > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; i=0\n"
    "    while [ ! -e \"$3\" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
    "    echo '{\"late\":true}' ;;\n"
    "  *) exit 3 ;;\n"
    "esac\n";

int countFds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// Every process whose parent is `parent` (any state, zombies included).
std::vector<testkit::ProcEntry> childrenOf(pid_t parent) {
  std::vector<testkit::ProcEntry> out;
  for (testkit::ProcEntry& p : testkit::Processes()) {
    if (p.stat.ppid == parent) out.push_back(std::move(p));
  }
  return out;
}

// Processes anywhere whose command line names `needle` (the fake backend's
// path is unique to one test).
std::vector<pid_t> processesNaming(const std::string& needle) {
  std::vector<pid_t> out;
  for (const testkit::ProcEntry& p : testkit::Processes()) {
    if (p.pid != ::getpid() && p.cmdline.find(needle) != std::string::npos) out.push_back(p.pid);
  }
  return out;
}

std::string describe(const std::vector<testkit::ProcEntry>& ps) {
  std::string out;
  for (const auto& p : ps) out += std::to_string(p.pid) + " " + p.stat.state + " " + p.cmdline + "\n";
  return out;
}

// The adapter with the fake backend, its socket in a fresh directory. Pids
// that the fake backend records are killed when the test ends, so nothing
// it leaves behind outlives the test.
class AppFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.Join("bin");
    ASSERT_EQ(::mkdir(bin_.c_str(), 0755), 0);
    backend_ = bin_ + "/tavisk";
    testkit::WriteFile(backend_, kBackend, 0755);
    testkit::WriteFile(dir_.Join("manifest.json"), R"({"app_version":"2.0.1"})");
    sock_ = dir_.Join("app.sock");
    std::vector<std::string> env{"PATH=" + bin_ + ":/usr/bin:/bin"};
    // Sanitizer settings reach the adapter, whose reports the tests look for.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    app_ = std::make_unique<testkit::AppProcess>(
        std::vector<std::string>{"-socket", sock_, "-manifest", dir_.Join("manifest.json")}, env);
    ASSERT_TRUE(app_->WaitForStderr("tavisk-app: listening on " + sock_)) << app_->stderr_text();
    help_reply_tail_ = R"(","payload":)" + EncodeHelpDoc(BuildHelpDoc("2.0.1")).text() + "}";
  }

  void TearDown() override {
    for (const std::string& f : pidfiles_) {
      const pid_t pid = static_cast<pid_t>(std::atoi(testkit::ReadFileOrEmpty(f).c_str()));
      if (pid <= 0) continue;
      // Only while the pid still names what the backend left (a reused pid
      // names something else).
      const std::string cmd = testkit::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/cmdline");
      if (cmd.find("sleep") != std::string::npos || cmd.find(backend_) != std::string::npos) ::kill(pid, SIGKILL);
    }
    app_.reset();
  }

  // A file the fake backend writes its pid to, killed at the end.
  std::string Pidfile(const std::string& name) {
    pidfiles_.push_back(dir_.Join(name));
    return pidfiles_.back();
  }
  bool WaitForFile(const std::string& path) {
    return testkit::PollUntil([&] { return testkit::PathExists(path); }, seconds(30));
  }

  static std::string Request(const std::string& id, const std::string& method, const std::string& payload) {
    std::string body = R"({"type":"req","req_id":)";
    json::AppendString(&body, id);
    body += R"(,"method":)";
    json::AppendString(&body, method);
    if (!payload.empty()) body += R"(,"payload":)" + payload;
    return testkit::FrameBytes(body + "}");
  }
  static std::string Exec(const std::string& id, const std::vector<std::string>& args) {
    std::string payload = R"({"args":[)";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i > 0) payload += ",";
      json::AppendString(&payload, args[i]);
    }
    return Request(id, "tavisk.exec", payload + "]}");
  }
  std::string HelpReply(const std::string& id) const { return R"({"type":"reply","req_id":")" + id + help_reply_tail_; }
  static std::string EchoReply(const std::string& id) {
    return R"({"type":"reply","req_id":")" + id + R"(","payload":{"echo":")" + id + "\"}}";
  }

  // No sanitizer report in what the adapter wrote so far.
  void ExpectNoSanitizerReport() {
    for (const char* mark : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_EQ(app_->stderr_text().find(mark), std::string::npos) << app_->stderr_text();
    }
  }

  testkit::TempDir dir_;
  std::string bin_;
  std::string backend_;
  std::string sock_;
  std::string help_reply_tail_;
  std::vector<std::string> pidfiles_;
  std::unique_ptr<testkit::AppProcess> app_;
};

class LoadTest : public AppFixture {};
class FaultTest : public AppFixture {};

// 200 connections open at once, three requests each, help and exec mixed;
// even connections send all three frames in one write, odd ones wait for
// each reply. Every reply arrives, in order, with its own id and bytes.
// Afterwards the adapter holds the descriptors it held before and has no
// child left, and no backend process survives.
TEST_F(LoadTest, TwoHundredConnectionsMixedRequests) {
  constexpr int kConns = 200;
  constexpr int kPerConn = 3;
  // A warm-up call first, so that anything opened once per process is
  // open before the descriptors are counted.
  {
    testkit::Client warm(sock_);
    ASSERT_TRUE(warm.SendRaw(Request("w0", "tavisk.help", "") + Exec("w1", {"echo", "w1"})).ok());
    auto r0 = warm.ReceiveBody();
    auto r1 = warm.ReceiveBody();
    ASSERT_TRUE(r0.ok() && r1.ok());
    EXPECT_EQ(*r1, EchoReply("w1"));
  }
  const pid_t app = app_->pid();
  int base_fds = -1;
  // The warm-up connection's thread closes its descriptor after the reply.
  testkit::PollUntil(
      [&] {
        int n = countFds(app);
        bool same = n == base_fds;
        base_fds = n;
        return same;
      },
      seconds(2), milliseconds(20));
  ASSERT_GT(base_fds, 0);

  auto id = [](int c, int r) { return "c" + std::to_string(c) + "-r" + std::to_string(r); };
  // Connection c's request r: exec when (c + r) is odd, help otherwise.
  auto request = [&](int c, int r) {
    return (c + r) % 2 ? Exec(id(c, r), {"echo", id(c, r)}) : Request(id(c, r), "tavisk.help", "");
  };
  auto reply = [&](int c, int r) { return (c + r) % 2 ? EchoReply(id(c, r)) : HelpReply(id(c, r)); };

  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int c = 0; c < kConns; ++c) {
    clients.push_back(std::make_unique<testkit::Client>(sock_));
    ASSERT_TRUE(clients.back()->connected()) << c;
  }
  for (int c = 0; c < kConns; ++c) {
    std::string frames = request(c, 0);
    if (c % 2 == 0) {
      for (int r = 1; r < kPerConn; ++r) frames += request(c, r);
    }
    ASSERT_TRUE(clients[c]->SendRaw(frames).ok()) << c;
  }
  // Each open connection holds one descriptor in the adapter.
  EXPECT_TRUE(testkit::PollUntil([&] { return countFds(app) >= base_fds + kConns; }, seconds(30)))
      << "descriptors: " << countFds(app) << ", before: " << base_fds;
  int answered = 0;
  for (int r = 0; r < kPerConn; ++r) {
    for (int c = 0; c < kConns; ++c) {
      auto body = clients[c]->ReceiveBody(seconds(60));
      ASSERT_TRUE(body.ok()) << id(c, r) << ": " << body.error().message() << "\n" << app_->stderr_text();
      ASSERT_EQ(*body, reply(c, r));
      ++answered;
      if (c % 2 == 1 && r + 1 < kPerConn) {
        ASSERT_TRUE(clients[c]->SendRaw(request(c, r + 1)).ok());
      }
    }
  }
  EXPECT_EQ(answered, kConns * kPerConn);
  clients.clear();

  EXPECT_TRUE(testkit::PollUntil([&] { return countFds(app) == base_fds; }, seconds(10)))
      << "descriptors: " << countFds(app) << ", before: " << base_fds;
  EXPECT_TRUE(testkit::PollUntil([&] { return childrenOf(app).empty(); }, seconds(10))) << describe(childrenOf(app));
  EXPECT_TRUE(processesNaming(backend_).empty());
  // The adapter is still whole: a fresh connection is served.
  testkit::Client after(sock_);
  ASSERT_TRUE(after.SendRaw(Request("last", "tavisk.help", "")).ok());
  auto last = after.ReceiveBody();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(*last, HelpReply("last"));
  ExpectNoSanitizerReport();
}

// Clients that send garbage are disconnected with the reason logged; the
// clients around them, with requests in flight, get all their replies.
TEST_F(LoadTest, GarbageClientsAmongGoodOnes) {
  struct Garbage {
    const char* name;
    std::string bytes;
    const char* logged;  // what follows "conn closed with error: ipc serve: read: "
  } garbage[] = {
      {"http request", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "ipc: frame exceeds max size"},
      {"zero length", std::string(4, '\0'), "ipc: zero-length frame"},
      {"not json", testkit::FrameBytes("{\"type\":"), "ipc: unmarshal envelope: "},
      {"array body", testkit::FrameBytes("[]"), "ipc: unmarshal envelope: "},
      {"cut body", std::string("\0\0\0\x10{\"ty", 8), "ipc: read body: "},
  };
  constexpr int kGood = 20;
  std::vector<std::unique_ptr<testkit::Client>> good;
  for (int c = 0; c < kGood; ++c) {
    good.push_back(std::make_unique<testkit::Client>(sock_));
    ASSERT_TRUE(good.back()->connected());
    const std::string i = std::to_string(c);
    ASSERT_TRUE(good.back()->SendRaw(Exec("a" + i, {"echo", "a" + i}) + Request("b" + i, "tavisk.help", "")).ok());
  }
  for (const Garbage& g : garbage) {
    SCOPED_TRACE(g.name);
    testkit::Client bad(sock_);
    ASSERT_TRUE(bad.SendRaw(g.bytes).ok());
    if (std::string(g.name) == "cut body") ::shutdown(bad.fd(), SHUT_WR);
    EXPECT_TRUE(bad.WaitClosed(seconds(30)));
    EXPECT_TRUE(app_->WaitForStderr(std::string("tavisk-app: conn closed with error: ipc serve: read: ") + g.logged,
                                    seconds(30)))
        << app_->stderr_text();
  }
  for (int c = 0; c < kGood; ++c) {
    const std::string i = std::to_string(c);
    auto a = good[c]->ReceiveBody(seconds(60));
    auto b = good[c]->ReceiveBody(seconds(60));
    ASSERT_TRUE(a.ok() && b.ok()) << c;
    EXPECT_EQ(*a, EchoReply("a" + i));
    EXPECT_EQ(*b, HelpReply("b" + i));
  }
  ExpectNoSanitizerReport();
}

// SIGTERM while calls run and replies wait to be read: the adapter exits 0
// promptly and removes its socket; callers of unfinished calls see the
// connection end without a reply.
TEST_F(LoadTest, SigtermUnderLoadExitsCleanly) {
  constexpr int kBusy = 20;
  constexpr int kChatty = 30;
  const std::string go = dir_.Join("go");
  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int c = 0; c < kBusy; ++c) {
    clients.push_back(std::make_unique<testkit::Client>(sock_));
    const std::string i = std::to_string(c);
    ASSERT_TRUE(clients.back()->SendRaw(Exec("w" + i, {"wait", Pidfile("wait" + i), go})).ok());
  }
  for (int c = 0; c < kChatty; ++c) {
    clients.push_back(std::make_unique<testkit::Client>(sock_));
    std::string frames;
    for (int r = 0; r < 3; ++r) frames += Request("h" + std::to_string(r), "tavisk.help", "");
    ASSERT_TRUE(clients.back()->SendRaw(frames).ok());
  }
  // Every waiting backend has started.
  for (int c = 0; c < kBusy; ++c) ASSERT_TRUE(WaitForFile(dir_.Join("wait" + std::to_string(c))));

  app_->Signal(SIGTERM);
  const int status = app_->Wait(seconds(20));
  ASSERT_NE(status, -1) << "still running 20 s after SIGTERM\n" << app_->stderr_text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app_->stderr_text();
  EXPECT_FALSE(testkit::PathExists(sock_));
  for (int c = 0; c < kBusy; ++c) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(clients[c]->WaitClosed(seconds(10)));
  }
  // Let any backend the adapter did not get to kill finish by itself.
  testkit::WriteFile(go, "");
  ExpectNoSanitizerReport();
}

// A backend killed by a signal gives the output record with exit -1.
TEST_F(FaultTest, BackendKilledBySignal) {
  testkit::Client c(sock_);
  ASSERT_TRUE(c.SendRaw(Exec("k", {"kill"})).ok());
  auto body = c.ReceiveBody();
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(*body,
            R"({"type":"reply","req_id":"k","payload":{"exit":-1,"stderr":"","stdout":"partial","truncated":false}})");
  EXPECT_TRUE(testkit::PollUntil([&] { return childrenOf(app_->pid()).empty(); }, seconds(10)));
}

// A backend that exits 0 but leaves a child holding its output: after the
// 5-second grace the call fails with the run-failure error, and the
// connection goes on serving.
TEST_F(FaultTest, BackgroundChildHoldsOutputPastGrace) {
  testkit::Client c(sock_);
  ASSERT_TRUE(c.SendRaw(Exec("bg", {"bg", Pidfile("bgchild")})).ok());
  auto body = c.ReceiveBody(seconds(30));
  ASSERT_TRUE(body.ok()) << body.error().message();
  EXPECT_EQ(body->rfind(R"({"type":"err","req_id":"bg","error":"backend: tavisk: )", 0), 0u) << *body;
  EXPECT_NE(body->find("5s"), std::string::npos) << *body;
  ASSERT_TRUE(c.SendRaw(Request("h", "tavisk.help", "")).ok());
  auto help = c.ReceiveBody();
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(*help, HelpReply("h"));
  // The backend itself was reaped; its orphaned child is not the adapter's.
  EXPECT_TRUE(testkit::PollUntil([&] { return childrenOf(app_->pid()).empty(); }, seconds(10)))
      << describe(childrenOf(app_->pid()));
}

// A client that goes away while its call runs: the reply cannot be written,
// the adapter logs why, reaps the backend and keeps serving.
TEST_F(FaultTest, ClientDisconnectsMidCall) {
  const std::string pidfile = Pidfile("waiter");
  const std::string go = dir_.Join("go");
  {
    testkit::Client c(sock_);
    ASSERT_TRUE(c.SendRaw(Exec("gone", {"wait", pidfile, go})).ok());
    ASSERT_TRUE(WaitForFile(pidfile));
    const auto kids = childrenOf(app_->pid());
    ASSERT_EQ(kids.size(), 1u) << describe(kids);
    EXPECT_NE(kids[0].cmdline.find(backend_), std::string::npos) << describe(kids);
  }
  testkit::WriteFile(go, "");
  EXPECT_TRUE(app_->WaitForStderr("tavisk-app: conn closed with error: ipc serve: write: ", seconds(30)))
      << app_->stderr_text();
  EXPECT_TRUE(testkit::PollUntil([&] { return childrenOf(app_->pid()).empty(); }, seconds(10)))
      << describe(childrenOf(app_->pid()));
  testkit::Client next(sock_);
  ASSERT_TRUE(next.SendRaw(Exec("e", {"echo", "e"})).ok());
  auto body = next.ReceiveBody();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, EchoReply("e"));
}

// A backend that hangs: the 60-second method limit is fixed in the binary
// (the short-deadline kill is tested on the Runner), so here the hang ends
// with SIGTERM, which the adapter obeys at once with status 0.
TEST_F(FaultTest, HangingBackendDoesNotHoldUpShutdown) {
  const std::string pidfile = Pidfile("hang");
  const std::string helper_file = Pidfile("hang.helper");
  testkit::Client c(sock_);
  ASSERT_TRUE(c.SendRaw(Exec("h", {"hang", pidfile})).ok());
  ASSERT_TRUE(WaitForFile(pidfile));
  app_->Signal(SIGTERM);
  const int status = app_->Wait(seconds(20));
  ASSERT_NE(status, -1) << app_->stderr_text();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(testkit::PathExists(sock_));
  EXPECT_TRUE(c.WaitClosed(seconds(10)));
  // Nor does the backend's helper outlive the adapter.
  const pid_t helper = static_cast<pid_t>(std::atoi(testkit::ReadFileOrEmpty(helper_file).c_str()));
  ASSERT_GT(helper, 0);
  EXPECT_TRUE(testkit::WaitProcessEnded(helper, seconds(10)));
}

// The peak resident memory (VmHWM) of `pid` in KiB, -1 when unknown.
long peakRssKiB(pid_t pid) {
  const std::string status = testkit::ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

// About 350,000 empty arguments fit in a 1 MiB frame; as a vector they
// came to 26-33 MiB per request, and such a vector is far more than execve
// takes anyway. Eight at once, in both log modes, stay within eight times
// their frames (twice the release bound of bench/argument_bomb.sh: the
// sanitizers keep freed memory resident), and the reply is the one the start gives for a vector
// too long: the same as for a smaller vector that only the kernel refuses.
TEST(ArgumentBombTest, RefusedWithTheStartsReplyInBoundedMemory) {
  testkit::TempDir dir;
  const std::string bin = dir.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  testkit::WriteFile(bin + "/tavisk", kBackend, 0755);
  std::string bomb = R"({"type":"req","req_id":"bomb","method":"tavisk.exec","payload":{"args":[)";
  while (bomb.size() < (1u << 20) - 16) bomb += R"("",)";
  bomb += R"(""]}})";
  // One argument of 140,000 bytes written as 70,000 two-byte escapes: it
  // passes the early count, and execve refuses it (over 128 KiB).
  std::string wide = R"({"type":"req","req_id":"bomb","method":"tavisk.exec","payload":{"args":[")";
  for (int i = 0; i < 70000; ++i) wide += "\\u00e9";
  wide += R"("]}})";
  std::string want;
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose);
    const std::string sock = dir.Join(verbose ? "v.sock" : "q.sock");
    std::vector<std::string> env{"PATH=" + bin + ":/usr/bin:/bin"};
    if (verbose) env.push_back("TAVISK_APP_VERBOSE=1");
    testkit::AppProcess app({"-socket", sock, "-manifest", dir.Join("none.json")}, env);
    ASSERT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
    if (!verbose) {
      // Its verbose line (over 140 KB) would fill the test's stderr pipe:
      // the quiet adapter answers it, and the reply is the same for both.
      testkit::Client probe(sock);
      ASSERT_TRUE(probe.SendRaw(testkit::FrameBytes(wide)).ok());
      auto got = probe.ReceiveBody();
      ASSERT_TRUE(got.ok()) << got.error().message();
      want = *got;
      EXPECT_NE(want.find(R"("type":"err")"), std::string::npos) << want;
      EXPECT_NE(want.find("argument list too long"), std::string::npos) << want;
    }
    constexpr int kAtOnce = 8;
    const long before = peakRssKiB(app.pid());
    std::vector<std::unique_ptr<testkit::Client>> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.push_back(std::make_unique<testkit::Client>(sock));
      ASSERT_TRUE(clients.back()->SendRaw(testkit::FrameBytes(bomb)).ok());
    }
    for (auto& c : clients) {
      auto got = c->ReceiveBody();
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(*got, want);
    }
    const long grown = peakRssKiB(app.pid()) - before;
    EXPECT_LT(grown, kAtOnce * 8 * 1024) << "KiB";
  }
}

// About 116,000 small members beside "path" fit in a 1 MiB frame of a
// curated method; decoded into a map they came to 9-10 MiB per request,
// though the template names one of them. Eight at once stay within eight
// times their frames (twice the release bound of bench/argument_bomb.sh
// members, as above), and each call runs and answers as a small payload's
// would.
TEST(MembersBombTest, CuratedPayloadInBoundedMemory) {
  testkit::TempDir dir;
  const std::string bin = dir.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  testkit::WriteFile(bin + "/tavisk", kBackend, 0755);
  std::string bomb = R"({"type":"req","req_id":"bomb","method":"tavisk.scan","payload":{"path":".")";
  for (int n = 0; bomb.size() + 12 < (1u << 20); ++n) {
    char member[16];
    std::snprintf(member, sizeof member, ",\"%x\":0", static_cast<unsigned>(n));
    bomb += member;
  }
  bomb += "}}";
  const std::string sock = dir.Join("s.sock");
  testkit::AppProcess app({"-socket", sock, "-manifest", dir.Join("none.json")}, {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
  const std::string want =
      R"({"type":"reply","req_id":"bomb","payload":{"exit":3,"stderr":"","stdout":"","truncated":false}})";
  constexpr int kAtOnce = 8;
  const long before = peakRssKiB(app.pid());
  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.push_back(std::make_unique<testkit::Client>(sock));
    ASSERT_TRUE(clients.back()->SendRaw(testkit::FrameBytes(bomb)).ok());
  }
  for (auto& c : clients) {
    auto got = c->ReceiveBody();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  const long grown = peakRssKiB(app.pid()) - before;
  EXPECT_LT(grown, kAtOnce * 8 * 1024) << "KiB";
}

// As many empty arguments as execve takes, less room for the environment,
// so that the backend runs: each is 3 bytes of the frame and, at the start,
// its NUL and an 8-byte pointer. Held as strings as well, such a vector came
// to 11-13 times its frame; eight at once stay within eight times their
// frames (twice the release bound of bench/argument_bomb.sh fit, as above),
// and each call runs with the whole vector.
TEST(ArgumentBombTest, VectorThatFitsRunsInBoundedMemory) {
  testkit::TempDir dir;
  const std::string bin = dir.Join("bin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
  // Exits with the number of its arguments' count's last digit, so that a
  // vector cut short or extended shows.
  testkit::WriteFile(bin + "/tavisk", "#!/bin/sh\nexit $(($# % 10))\n", 0755);
  const size_t count = (ExecArgSpace() - 64 * 1024) / 9;
  std::string bomb = R"({"type":"req","req_id":"bomb","method":"tavisk.exec","payload":{"args":[)";
  for (size_t i = 0; i < count; ++i) bomb += i == 0 ? R"("")" : R"(,"")";
  bomb += "]}}";
  const std::string sock = dir.Join("s.sock");
  testkit::AppProcess app({"-socket", sock, "-manifest", dir.Join("none.json")}, {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
  const std::string want = R"({"type":"reply","req_id":"bomb","payload":{"exit":)" + std::to_string(count % 10) +
                           R"(,"stderr":"","stdout":"","truncated":false}})";
  constexpr int kAtOnce = 8;
  const long before = peakRssKiB(app.pid());
  std::vector<std::unique_ptr<testkit::Client>> clients;
  for (int i = 0; i < kAtOnce; ++i) {
    clients.push_back(std::make_unique<testkit::Client>(sock));
    ASSERT_TRUE(clients.back()->SendRaw(testkit::FrameBytes(bomb)).ok());
  }
  for (auto& c : clients) {
    auto got = c->ReceiveBody();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  const long grown = peakRssKiB(app.pid()) - before;
  EXPECT_LT(grown, static_cast<long>(kAtOnce * 8 * bomb.size() / 1024)) << "KiB";
}

}  // namespace
}  // namespace tavisk
