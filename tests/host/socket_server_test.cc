// The socket server in this process, with a dispatcher of the test's own.
#include "host/socket_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "testutil/app_process.h"
#include "testutil/stderr_capture.h"

namespace tavisk {
namespace {

using testkit::StderrCapture;

// The dispatcher lives until the process ends, as the adapter's does:
// connection threads are never waited for.
const ipc::Dispatcher& ThrowingDispatcher() {
  static const ipc::Dispatcher* d = [] {
    auto* dd = new ipc::Dispatcher;
    dd->Register("throw",
                 [](const Context&, const ipc::Envelope&) -> Result<std::string> { throw std::runtime_error("boom"); });
    return dd;
  }();
  return *d;
}

// The memory policy of one test's servers. Like the dispatcher it lives
// until the process ends (held where the leak check still sees it), and
// each test gets its own.
MemoryPolicy& leakedPolicy() {
  static auto* const all = new std::vector<std::unique_ptr<MemoryPolicy>>;
  return *all->emplace_back(std::make_unique<MemoryPolicy>());
}

// One server on a socket in a fresh directory, its log captured. Stop, or
// the end of the test, ends its context and waits for it.
class SocketServerTest : public ::testing::Test {
 protected:
  void TearDown() override { (void)Stop(); }

  void Start() {
    server_ = std::thread([this] { result_ = ServeSocket(ctx_, sock_, ThrowingDispatcher(), *memory_); });
    ASSERT_TRUE(cap_.WaitFor("tavisk-app: listening on " + sock_ + "\n"));
  }
  // What ServeSocket returned.
  Error Stop() {
    h_.Cancel();
    if (server_.joinable()) server_.join();
    return result_;
  }

  MemoryPolicy* const memory_ = &leakedPolicy();
  testkit::TempDir dir_;
  const std::string sock_ = dir_.Join("s.sock");
  StderrCapture cap_;
  CancelHandle h_;
  Context ctx_ = Context::WithCancel(Context::Background(), &h_);
  Error result_ = Error::New("not returned");
  std::thread server_;
};

// An exception escaping a handler ends its connection, with a log line, and
// not the process; other connections and the accept loop carry on, and the
// end of the context stops the server without error, removing the socket.
TEST_F(SocketServerTest, HandlerExceptionEndsOnlyItsConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());

  testkit::Client bystander(sock_);
  testkit::Client thrower(sock_);
  ASSERT_TRUE(bystander.connected());
  ASSERT_TRUE(thrower.connected());
  ASSERT_TRUE(thrower.Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "throw"}).ok());
  EXPECT_TRUE(thrower.WaitClosed());
  EXPECT_TRUE(cap_.WaitFor("tavisk-app: conn closed with error: unexpected exception: boom\n"));

  ASSERT_TRUE(bystander.Send(ipc::Envelope{.Type = "req", .ReqID = "2", .Method = "nope"}).ok());
  auto reply = bystander.Receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Error, "method not found: nope");

  const Error result = Stop();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_FALSE(testkit::PathExists(sock_));
}

std::atomic<int> g_interrupts{0};
void countInterrupt(int) { g_interrupts.fetch_add(1); }

// A signal that interrupts the idle accept loop's poll (EINTR) is retried:
// the server goes on serving, and still stops without error at the end of
// the context.
TEST_F(SocketServerTest, InterruptedPollIsRetried) {
  struct sigaction count {
  }, saved{};
  count.sa_handler = countInterrupt;  // no SA_RESTART, though poll is never restarted
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &saved), 0);
  ASSERT_NO_FATAL_FAILURE(Start());

  // Each round trip leaves the loop back in its poll before the next signal.
  for (int i = 1; i <= 3 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(::pthread_kill(server_.native_handle(), SIGUSR1), 0);
    while (g_interrupts.load() < i) std::this_thread::yield();
    testkit::Client c(sock_);
    EXPECT_TRUE(c.connected());
    if (!c.connected()) break;
    EXPECT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = std::to_string(i), .Method = "nope"}).ok());
    auto reply = c.Receive();
    EXPECT_TRUE(reply.ok() && reply->Error == "method not found: nope")
        << (reply.ok() ? reply->Error : reply.error().message());
  }

  const Error result = Stop();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(result.ok()) << result.message();
}

// Each connection's request loop notes a large request with the server's
// memory policy once it has replied, arming the trim; a small one does not.
TEST_F(SocketServerTest, LargeRequestsArmTheServersTrim) {
  ASSERT_NO_FATAL_FAILURE(Start());

  testkit::Client c(sock_);
  ASSERT_TRUE(c.connected());
  // Requests are served in order: once the second is answered, the loop
  // is done with the first. A small one arms nothing.
  auto roundTrip = [&c](std::string payload) {
    EXPECT_TRUE(
        c.Send(ipc::Envelope{.Type = "req", .ReqID = "big", .Method = "nope", .Payload = std::move(payload)}).ok());
    EXPECT_TRUE(c.Receive().ok());
    EXPECT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "small", .Method = "nope"}).ok());
    EXPECT_TRUE(c.Receive().ok());
  };
  roundTrip("");
  EXPECT_FALSE(memory_->NextTrim());
  // The trim runs (and disarms) once a second has passed quietly; a try
  // that was that slow is made again.
  const std::string large = "\"" + std::string(kLargeBufferBytes, 'x') + "\"";
  bool armed = false;
  for (int i = 0; i < 3 && !armed && !HasFailure(); ++i) {
    roundTrip(large);
    armed = memory_->NextTrim().has_value();
  }
  EXPECT_TRUE(armed);

  const Error result = Stop();
  EXPECT_TRUE(result.ok()) << result.message();
}

// A peer that goes quiet longer than a connection takes to count as idle,
// between calls and in the middle of a frame, keeps its connection: the
// thread hands back its stack pages while it waits and then reads on, so
// the frames that span the waits decode whole and are answered in order.
TEST_F(SocketServerTest, IdleSpellsKeepTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Start());
  testkit::Client c(sock_);
  ASSERT_TRUE(c.connected());
  const auto idle = std::chrono::milliseconds(250);  // over the 100 ms after which a connection is idle

  auto expectMissing = [&c](const std::string& id, const std::string& method) {
    auto reply = c.Receive();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->ReqID, id);
    EXPECT_EQ(reply->Error, "method not found: " + method);
  };
  ASSERT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "1", .Method = "first"}).ok());
  expectMissing("1", "first");

  std::this_thread::sleep_for(idle);
  ASSERT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "2", .Method = "after.a.quiet.spell"}).ok());
  expectMissing("2", "after.a.quiet.spell");

  // One frame in three pieces with quiet spells between them: after the
  // header, and halfway through the body.
  const std::string method(600, 'm');
  const std::string body = R"({"type":"req","req_id":"3","method":")" + method + "\"}";
  const auto n = static_cast<uint32_t>(body.size());
  const std::string header = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                              static_cast<char>(n)};
  ASSERT_TRUE(c.SendRaw(header).ok());
  std::this_thread::sleep_for(idle);
  ASSERT_TRUE(c.SendRaw(body.substr(0, body.size() / 2)).ok());
  std::this_thread::sleep_for(idle);
  ASSERT_TRUE(c.SendRaw(body.substr(body.size() / 2)).ok());
  expectMissing("3", method);

  const Error result = Stop();
  EXPECT_TRUE(result.ok()) << result.message();
}

// A socket path of 107 bytes, the most that sun_path holds, is listened
// on; one byte more, or none, is refused before any socket is made.
TEST(SocketServerPathTest, LengthBound) {
  testkit::TempDir dir;
  const std::string base = dir.Join("");
  ASSERT_LT(base.size(), 100u);
  const std::string longest = base + std::string(107 - base.size(), 's');
  {
    StderrCapture cap;
    CancelHandle h;
    const Context ctx = Context::WithCancel(Context::Background(), &h);
    Error result = Error::New("not returned");
    std::thread server([&] { result = ServeSocket(ctx, longest, ThrowingDispatcher(), leakedPolicy()); });
    EXPECT_TRUE(cap.WaitFor("tavisk-app: listening on " + longest + "\n"));
    h.Cancel();
    server.join();
    EXPECT_TRUE(result.ok()) << result.message();
  }
  for (const std::string& path : {longest + "s", std::string()}) {
    StderrCapture cap;
    const Error e = ServeSocket(Context::Background(), path, ThrowingDispatcher(), leakedPolicy());
    EXPECT_EQ(e.message(), "listen " + path + ": bind: invalid argument (socket path length " +
                               std::to_string(path.size()) + " not in 1..107)");
  }
}

}  // namespace
}  // namespace tavisk
