// The socket server in this process, with a dispatcher of the test's own.
#include "host/socket_server.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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
    dd->Register("throw", [](const Context&, const ipc::Envelope&) -> Result<std::string> {
      throw std::runtime_error("boom");
    });
    return dd;
  }();
  return *d;
}

// The memory policy of one test's servers. Like the dispatcher it lives
// until the process ends, and each test gets its own.
MemoryPolicy& leakedPolicy() { return *new MemoryPolicy; }

// An exception escaping a handler ends its connection, with a log line, and
// not the process; other connections and the accept loop carry on, and the
// end of the context stops the server without error, removing the socket.
TEST(SocketServerTest, HandlerExceptionEndsOnlyItsConnection) {
  static MemoryPolicy* const memory = &leakedPolicy();
  testkit::TempDir dir;
  const std::string sock = dir.Join("s.sock");
  StderrCapture cap;
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  Error result = Error::New("not returned");
  std::thread server([&] { result = ServeSocket(ctx, sock, ThrowingDispatcher(), *memory); });
  ASSERT_TRUE(cap.WaitFor("tavisk-app: listening on " + sock + "\n"));

  testkit::Client bystander(sock);
  testkit::Client thrower(sock);
  ASSERT_TRUE(bystander.connected());
  ASSERT_TRUE(thrower.connected());
  ASSERT_TRUE(thrower.Send(ipc::Envelope{"req", "1", "throw", "", 0, "", ""}).ok());
  EXPECT_TRUE(thrower.WaitClosed());
  EXPECT_TRUE(cap.WaitFor("tavisk-app: conn closed with error: unexpected exception: boom\n"));

  ASSERT_TRUE(bystander.Send(ipc::Envelope{"req", "2", "nope", "", 0, "", ""}).ok());
  auto reply = bystander.Receive();
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->Error, "method not found: nope");

  h.Cancel();
  server.join();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_FALSE(testkit::PathExists(sock));
  cap.Finish();
}

std::atomic<int> g_interrupts{0};
void countInterrupt(int) { g_interrupts.fetch_add(1); }

// A signal that interrupts the idle accept loop's poll (EINTR) is retried:
// the server goes on serving, and still stops without error at the end of
// the context.
TEST(SocketServerTest, InterruptedPollIsRetried) {
  static MemoryPolicy* const memory = &leakedPolicy();
  testkit::TempDir dir;
  const std::string sock = dir.Join("s.sock");
  StderrCapture cap;
  struct sigaction count {
  }, saved{};
  count.sa_handler = countInterrupt;  // no SA_RESTART, though poll is never restarted
  ASSERT_EQ(::sigaction(SIGUSR1, &count, &saved), 0);
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  Error result = Error::New("not returned");
  std::thread server([&] { result = ServeSocket(ctx, sock, ThrowingDispatcher(), *memory); });
  ASSERT_TRUE(cap.WaitFor("tavisk-app: listening on " + sock + "\n"));

  // Each round trip leaves the loop back in its poll before the next signal.
  for (int i = 1; i <= 3 && !HasFailure(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(::pthread_kill(server.native_handle(), SIGUSR1), 0);
    while (g_interrupts.load() < i) std::this_thread::yield();
    testkit::Client c(sock);
    EXPECT_TRUE(c.connected());
    if (!c.connected()) break;
    EXPECT_TRUE(c.Send(ipc::Envelope{"req", std::to_string(i), "nope", "", 0, "", ""}).ok());
    auto reply = c.Receive();
    EXPECT_TRUE(reply.ok() && reply->Error == "method not found: nope")
        << (reply.ok() ? reply->Error : reply.error().message());
  }

  h.Cancel();
  server.join();
  ::sigaction(SIGUSR1, &saved, nullptr);
  EXPECT_TRUE(result.ok()) << result.message();
  cap.Finish();
}

// Each connection's request loop notes a large request with the server's
// memory policy once it has replied, arming the trim; a small one does not.
TEST(SocketServerTest, LargeRequestsArmTheServersTrim) {
  static MemoryPolicy* const memory = &leakedPolicy();
  testkit::TempDir dir;
  const std::string sock = dir.Join("s.sock");
  StderrCapture cap;
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  Error result = Error::New("not returned");
  std::thread server([&] { result = ServeSocket(ctx, sock, ThrowingDispatcher(), *memory); });
  ASSERT_TRUE(cap.WaitFor("tavisk-app: listening on " + sock + "\n"));

  testkit::Client c(sock);
  ASSERT_TRUE(c.connected());
  // Requests are served in order: once the second is answered, the loop
  // is done with the first. A small one arms nothing.
  auto roundTrip = [&c](std::string payload) {
    EXPECT_TRUE(c.Send(ipc::Envelope{"req", "big", "nope", "", 0, std::move(payload), ""}).ok());
    EXPECT_TRUE(c.Receive().ok());
    EXPECT_TRUE(c.Send(ipc::Envelope{"req", "small", "nope", "", 0, "", ""}).ok());
    EXPECT_TRUE(c.Receive().ok());
  };
  roundTrip("");
  EXPECT_EQ(memory->TrimPollTimeoutMs(), -1);
  // The trim runs (and disarms) once a second has passed quietly; a try
  // that was that slow is made again.
  const std::string large = "\"" + std::string(kLargeBufferBytes, 'x') + "\"";
  bool armed = false;
  for (int i = 0; i < 3 && !armed && !HasFailure(); ++i) {
    roundTrip(large);
    armed = memory->TrimPollTimeoutMs() >= 0;
  }
  EXPECT_TRUE(armed);

  h.Cancel();
  server.join();
  EXPECT_TRUE(result.ok()) << result.message();
  cap.Finish();
}

}  // namespace
}  // namespace tavisk
