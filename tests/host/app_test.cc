// The adapter process end to end: the real binary, its command line, its
// socket and its signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "host/cli.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

using testkit::AppProcess;
using testkit::BaseEnv;
using testkit::Client;
using testkit::FrameBytes;
using testkit::ListDir;
using testkit::PathExists;
using testkit::TempDir;

constexpr auto kWait = std::chrono::seconds(30);
const char kStamp[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

bool IsSocket(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - WTERMSIG(status); }

// An app root with a pinned manifest and no install manifest, and a socket
// path inside it.
struct AppDir {
  AppDir() { testkit::WriteFile(manifest, R"({"app_version":"1.2.3"})"); }
  TempDir dir;
  std::string manifest = dir.Join("manifest.json");
  std::string sock = dir.Join("app.sock");
};

// Starts the app on `d.sock` and waits for its listening line.
std::unique_ptr<AppProcess> StartServing(const AppDir& d) {
  auto app =
      std::make_unique<AppProcess>(std::vector<std::string>{"-socket", d.sock, "-manifest", d.manifest}, BaseEnv());
  EXPECT_GT(app->pid(), 0);
  EXPECT_TRUE(app->WaitForStderr("tavisk-app: listening on " + d.sock + "\n", kWait)) << app->stderr_text();
  return app;
}

// The app ends with status 0 after the signal and removes its socket.
void ExpectOrderlyExit(AppProcess& app, const AppDir& d) {
  const int status = app.Wait(kWait);
  ASSERT_NE(status, -1) << "the app did not exit";
  EXPECT_EQ(ExitCode(status), 0) << app.stderr_text();
  EXPECT_FALSE(PathExists(d.sock));
}

TEST(AppTest, CommandLineOutcomes) {
  AppDir d;
  const std::string usage = UsageText(TAVISK_APP_PATH);
  const std::string fatal =
      std::string("^") + kStamp + "tavisk-app: --socket is required \\(the lodray daemon supplies it\\)\n$";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string stderr_regex;  // used when `stderr_exact` is empty
    std::string stderr_exact;
  };
  const Case cases[] = {
      {"no arguments", {}, 1, fatal, ""},
      {"empty socket with a manifest", {"-socket=", "-manifest", d.manifest}, 1, fatal, ""},
      {"socket option cut off by a stray argument", {"extra", "-socket", d.sock}, 1, fatal, ""},
      {"help", {"-socket", d.sock, "-h"}, 0, "", usage},
      {"unknown option", {"-socket", d.sock, "-x"}, 2, "", "flag provided but not defined: -x\n" + usage},
      {"missing value", {"-manifest", d.manifest, "-socket"}, 2, "", "flag needs an argument: -socket\n" + usage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppProcess app(c.args, BaseEnv());
    const int status = app.Wait(kWait);
    ASSERT_NE(status, -1);
    EXPECT_EQ(ExitCode(status), c.code);
    if (c.stderr_exact.empty()) {
      EXPECT_TRUE(std::regex_search(app.stderr_text(), std::regex(c.stderr_regex))) << app.stderr_text();
    } else {
      EXPECT_EQ(app.stderr_text(), c.stderr_exact);
    }
    // No socket, nothing staged: the directory holds the manifest alone.
    EXPECT_EQ(ListDir(d.dir.path()), std::vector<std::string>{"manifest.json"});
  }
}

TEST(AppTest, ListenFailureIsFatal) {
  AppDir d;
  const std::string sock = d.dir.Join("missing/app.sock");
  AppProcess app({"-socket", sock, "-manifest", d.manifest}, BaseEnv());
  const int status = app.Wait(kWait);
  ASSERT_NE(status, -1);
  EXPECT_EQ(ExitCode(status), 1);
  EXPECT_TRUE(std::regex_search(
      app.stderr_text(), std::regex(std::string("(^|\n)") + kStamp + "tavisk-app: serve: listen " + sock + ": ")))
      << app.stderr_text();
  EXPECT_EQ(app.stderr_text().find("listening on"), std::string::npos);
  EXPECT_FALSE(PathExists(d.dir.Join("missing")));
}

// Whatever stands at the socket path is replaced by a fresh socket: a
// leftover socket file of an earlier run, a plain file, an empty directory.
TEST(AppTest, LeftoverAtSocketPathIsReplaced) {
  const std::vector<std::string> kinds = {"stale socket", "plain file", "empty directory"};
  for (const std::string& kind : kinds) {
    SCOPED_TRACE(kind);
    AppDir d;
    if (kind == "stale socket") {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", d.sock.c_str());
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ::close(fd);  // the file stays behind, nobody listens
      ASSERT_TRUE(IsSocket(d.sock));
    } else if (kind == "plain file") {
      testkit::WriteFile(d.sock, "leftover");
    } else {
      ASSERT_EQ(::mkdir(d.sock.c_str(), 0755), 0);
    }
    auto app = StartServing(d);
    EXPECT_TRUE(std::regex_search(
        app->stderr_text(), std::regex(std::string("(^|\n)") + kStamp + "tavisk-app: listening on " + d.sock + "\n")))
        << app->stderr_text();
    EXPECT_TRUE(IsSocket(d.sock));
    Client c(d.sock);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "nope"}).ok());
    auto reply = c.Receive(kWait);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Error, "method not found: nope");
    app->Signal(SIGTERM);
    ExpectOrderlyExit(*app, d);
  }
}

// A restart that starts the next adapter on the same path before the old
// one has gone: the new one replaces the socket, and the old one's exit
// leaves it in place, so the new one still answers there.
TEST(AppTest, AnOldAdaptersExitKeepsTheNewOnesSocket) {
  AppDir d;
  auto old_app = StartServing(d);
  struct stat old_st {};
  ASSERT_EQ(::lstat(d.sock.c_str(), &old_st), 0);
  auto new_app = StartServing(d);
  struct stat new_st {};
  ASSERT_EQ(::lstat(d.sock.c_str(), &new_st), 0);
  ASSERT_NE(new_st.st_ino, old_st.st_ino) << "the new adapter did not bind a socket of its own";

  old_app->Signal(SIGTERM);
  const int status = old_app->Wait(kWait);
  ASSERT_NE(status, -1) << "the old adapter did not exit";
  EXPECT_EQ(ExitCode(status), 0) << old_app->stderr_text();

  struct stat now {};
  ASSERT_EQ(::lstat(d.sock.c_str(), &now), 0) << "the old adapter removed the new one's socket";
  EXPECT_EQ(now.st_ino, new_st.st_ino);
  Client c(d.sock);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "nope"}).ok());
  auto reply = c.Receive(kWait);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Error, "method not found: nope");

  // The new adapter's own exit still removes its socket.
  new_app->Signal(SIGTERM);
  ExpectOrderlyExit(*new_app, d);
}

TEST(AppTest, UnknownMethodReplyBytes) {
  AppDir d;
  auto app = StartServing(d);
  Client c(d.sock);
  ASSERT_TRUE(c.connected());
  const std::string req = R"({"type":"req","req_id":"7","method":"nope","payload":{}})";
  ASSERT_EQ(FrameBytes(req).substr(0, 4), std::string("\x00\x00\x00\x38", 4));
  ASSERT_TRUE(c.SendRaw(FrameBytes(req)).ok());
  auto body = c.ReceiveBody(kWait);
  ASSERT_TRUE(body.ok()) << body.error().message();
  const std::string want = R"({"type":"err","req_id":"7","error":"method not found: nope"})";
  EXPECT_EQ(*body, want);
  EXPECT_EQ(FrameBytes(*body).substr(0, 4), std::string("\x00\x00\x00\x3c", 4));
  // The same connection serves the next request.
  ASSERT_TRUE(c.SendRaw(FrameBytes(R"({"type":"req","req_id":"8","method":""})")).ok());
  body = c.ReceiveBody(kWait);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"type":"err","req_id":"8","error":"method not found: "})");
  app->Signal(SIGTERM);
  ExpectOrderlyExit(*app, d);
}

// Several clients at once, one of them sending a malformed frame: that one
// is disconnected and logged, the others get all their replies. The app's
// standard error shows no sanitizer report (the app is built with the same
// sanitizer as the tests).
TEST(AppTest, ConcurrentClientsAndOneMalformedFrame) {
  AppDir d;
  auto app = StartServing(d);
  constexpr int kClients = 6;
  constexpr int kRounds = 20;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<Client>(d.sock));
    ASSERT_TRUE(clients.back()->connected());
  }
  Client bad(d.sock);
  ASSERT_TRUE(bad.connected());
  for (int r = 0; r < kRounds; ++r) {
    // Every client has a request in flight before any reply is read.
    for (int i = 0; i < kClients; ++i) {
      const std::string id = std::to_string(i) + "." + std::to_string(r);
      ASSERT_TRUE(clients[static_cast<size_t>(i)]
                      ->Send(ipc::Envelope{.Type = "req", .ReqID = id, .Method = "nope", .Payload = "[1]"})
                      .ok());
    }
    if (r == kRounds / 2) {
      ASSERT_TRUE(bad.SendRaw(std::string("\x00\x00\x00\x00", 4)).ok());
    }
    for (int i = 0; i < kClients; ++i) {
      auto reply = clients[static_cast<size_t>(i)]->Receive(kWait);
      ASSERT_TRUE(reply.ok()) << reply.error().message();
      EXPECT_EQ(reply->ReqID, std::to_string(i) + "." + std::to_string(r));
      EXPECT_EQ(reply->Type, "err");
    }
  }
  EXPECT_TRUE(bad.WaitClosed(kWait));
  EXPECT_TRUE(
      app->WaitForStderr("tavisk-app: conn closed with error: ipc serve: read: ipc: zero-length frame\n", kWait))
      << app->stderr_text();
  app->Signal(SIGTERM);
  ExpectOrderlyExit(*app, d);
  EXPECT_EQ(app->stderr_text().find("Sanitizer"), std::string::npos) << app->stderr_text();
  EXPECT_EQ(app->stderr_text().find("runtime error"), std::string::npos) << app->stderr_text();
}

TEST(AppTest, TerminationSignals) {
  struct Case {
    std::string name;
    std::vector<int> signals;
    bool client;
  };
  const Case cases[] = {
      {"SIGTERM while idle", {SIGTERM}, false},
      {"SIGINT while idle", {SIGINT}, false},
      {"SIGTERM with a client connected and idle", {SIGTERM}, true},
      {"second SIGINT during shutdown", {SIGINT, SIGINT}, true},
      {"SIGTERM then SIGINT", {SIGTERM, SIGINT, SIGTERM}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppDir d;
    auto app = StartServing(d);
    std::unique_ptr<Client> client;
    if (c.client) {
      client = std::make_unique<Client>(d.sock);
      ASSERT_TRUE(client->connected());
      // One exchange, so the connection is surely accepted and its loop
      // waits for the next frame.
      ASSERT_TRUE(client->Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "nope"}).ok());
      ASSERT_TRUE(client->Receive(kWait).ok());
    }
    for (int sig : c.signals) app->Signal(sig);
    ExpectOrderlyExit(*app, d);
    if (client) {
      EXPECT_TRUE(client->WaitClosed(kWait));  // the process is gone
    }
  }
}

// Every descriptor of the serving app beyond the standard three, the
// listening socket and accepted connections among them, is close-on-exec,
// so backend runs and install steps inherit none of them.
TEST(AppTest, DescriptorsAreCloseOnExec) {
  AppDir d;
  auto app = StartServing(d);
  Client c1(d.sock);
  Client c2(d.sock);
  for (Client* c : {&c1, &c2}) {
    ASSERT_TRUE(c->connected());
    ASSERT_TRUE(c->Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "nope"}).ok());
    ASSERT_TRUE(c->Receive(kWait).ok());
  }
  const std::string proc = "/proc/" + std::to_string(app->pid());
  int sockets = 0;
  for (const std::string& name : ListDir(proc + "/fd")) {
    const int fd = std::stoi(name);
    if (fd <= 2) continue;
    char target[256] = {};
    ssize_t n = ::readlink((proc + "/fd/" + name).c_str(), target, sizeof target - 1);
    if (n < 0) continue;  // closed meanwhile
    const std::string link(target, static_cast<size_t>(n));
    const std::string info = testkit::ReadFileOrEmpty(proc + "/fdinfo/" + name);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("flags:\\s*([0-7]+)"))) << info;
    const unsigned long flags = std::stoul(m[1].str(), nullptr, 8);
    EXPECT_NE(flags & O_CLOEXEC, 0u) << "fd " << fd << " -> " << link << " flags " << m[1].str();
    if (link.rfind("socket:", 0) == 0) ++sockets;
  }
  EXPECT_GE(sockets, 3);  // the listener and the two connections
  app->Signal(SIGTERM);
  ExpectOrderlyExit(*app, d);
}

// A client that goes away while the app is writing its replies ends that
// connection with a logged write error; the broken pipe does not end the
// process, which goes on serving.
TEST(AppTest, ClientVanishingMidWriteDoesNotKillTheApp) {
  AppDir d;
  auto app = StartServing(d);
  {
    Client c(d.sock);
    ASSERT_TRUE(c.connected());
    // Requests are sent without reading any reply until the client can
    // send no more: then the app is blocked writing replies that nobody
    // reads, with requests still waiting, and the close breaks its write.
    ASSERT_EQ(::fcntl(c.fd(), F_SETFL, O_NONBLOCK), 0);
    const std::string frame = FrameBytes(R"({"type":"req","req_id":"x","method":"nope"})");
    std::string pending;
    bool full = false;
    for (int i = 0; i < 200000 && !full; ++i) {
      if (pending.empty()) pending = frame;
      ssize_t n = ::send(c.fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n < 0) {
        ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) << errno;
        full = errno != EINTR;
        continue;
      }
      pending.erase(0, static_cast<size_t>(n));
    }
    ASSERT_TRUE(full);
  }
  EXPECT_TRUE(app->WaitForStderr("tavisk-app: conn closed with error: ipc serve: write: ipc: write ", kWait))
      << app->stderr_text();
  // The client closed with replies unread in its queue: the kernel reports
  // that to the writer as a reset or as a broken pipe, whichever it meets
  // first.
  const std::string log = app->stderr_text();
  EXPECT_TRUE(log.find(": write: broken pipe\n") != std::string::npos ||
              log.find(": write: connection reset by peer\n") != std::string::npos)
      << log;

  Client again(d.sock);
  ASSERT_TRUE(again.connected());
  ASSERT_TRUE(again.Send(ipc::Envelope{.Type = "req", .ReqID = "2", .Method = "nope"}).ok());
  auto reply = again.Receive(kWait);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->ReqID, "2");
  app->Signal(SIGTERM);
  ExpectOrderlyExit(*app, d);
}

}  // namespace
}  // namespace tavisk
