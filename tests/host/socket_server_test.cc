// The socket server in this process, with a dispatcher of the test's own.
#include "host/socket_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/fd.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

// Redirects standard error into a pipe drained by a thread, so that the
// server's log lines can be waited for.
class StderrCapture {
 public:
  StderrCapture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    UniqueFd read_end(p[0]);
    saved_.reset(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ::dup2(p[1], STDERR_FILENO);
    ::close(p[1]);
    reader_ = std::thread([this, fd = std::move(read_end)] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StderrCapture() { Finish(); }

  bool WaitFor(const std::string& needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return text_.find(needle) != std::string::npos; });
  }
  std::string Finish() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
    if (reader_.joinable()) reader_.join();
    return text_;
  }

 private:
  UniqueFd saved_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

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

// An exception escaping a handler ends its connection, with a log line, and
// not the process; other connections and the accept loop carry on, and the
// end of the context stops the server without error, removing the socket.
TEST(SocketServerTest, HandlerExceptionEndsOnlyItsConnection) {
  testing::TempDir dir;
  const std::string sock = dir.Join("s.sock");
  StderrCapture cap;
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  Error result = Error::New("not returned");
  std::thread server([&] { result = ServeSocket(ctx, sock, ThrowingDispatcher()); });
  ASSERT_TRUE(cap.WaitFor("tavisk-app: listening on " + sock + "\n"));

  testing::Client bystander(sock);
  testing::Client thrower(sock);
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
  EXPECT_FALSE(testing::PathExists(sock));
  cap.Finish();
}

}  // namespace
}  // namespace tavisk
