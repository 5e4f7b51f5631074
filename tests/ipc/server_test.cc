/*
 * Tests dispatchOne on its own and then Serve over socket pairs, with the test acting as the
 * client that writes request frames and reads reply frames. LoopFixture runs Serve on a second
 * thread and hands its Error back through a promise. Finish then closes the server end so that
 * Rest can read until the end of the stream. The tables pin down which requests get replies, the
 * exact reply bodies, and how each way the input can end becomes Serve's error. Other tests cover
 * context cancellation and several connections sharing one dispatcher.
 */
#include "ipc/server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "testutil/kit.h"

namespace tavisk::ipc {
namespace {

using testkit::FrameBytes;
using testkit::FrameHeader;

// Marshals an envelope to its JSON body. On failure it records a test failure and returns an empty
// string, so the comparison that follows fails visibly instead of dereferencing a bad result.
std::string Body(const Envelope& env) {
  auto b = MarshalEnvelope(env);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : std::string();
}

// As the reply table shows, an error with an empty message yields an "err" reply with no "error"
// key. An empty string result yields a "reply" with no "payload" key.
Dispatcher TestDispatcher() {
  Dispatcher d = NewDispatcher();
  d.Register("echo", [](const Context&, const Envelope& req) -> Result<json::RawJson> { return req.Payload; });
  d.Register("fail", [](const Context&, const Envelope&) -> Result<std::string> {
    return Error::New("backend: tavisk: exit status 3");
  });
  d.Register("silent-fail", [](const Context&, const Envelope&) -> Result<std::string> { return Error::New(""); });
  d.Register("empty", [](const Context&, const Envelope&) -> Result<std::string> { return std::string(); });
  return d;
}

// Calls dispatchOne directly with no stream. Unknown and empty method names both produce "err"
// replies that carry the request id, and the name lookup is case-sensitive.
TEST(DispatchTest, RepliesTable) {
  const Dispatcher d = TestDispatcher();
  struct Case {
    std::string name;
    Envelope req;
    std::string reply;
  };
  const Case cases[] = {
      {"unknown method", Envelope{.Type = "req", .ReqID = "7", .Method = "nope", .Payload = "{}"},
       R"({"type":"err","req_id":"7","error":"method not found: nope"})"},
      {"no method", Envelope{.Type = "req", .ReqID = "8"},
       R"({"type":"err","req_id":"8","error":"method not found: "})"},
      {"method names are case-sensitive", Envelope{.Type = "req", .ReqID = "9", .Method = "ECHO"},
       R"({"type":"err","req_id":"9","error":"method not found: ECHO"})"},
      {"handler error", Envelope{.Type = "req", .ReqID = "1", .Method = "fail", .Payload = "{}"},
       R"({"type":"err","req_id":"1","error":"backend: tavisk: exit status 3"})"},
      {"handler error without message", Envelope{.Type = "req", .ReqID = "2", .Method = "silent-fail"},
       R"({"type":"err","req_id":"2"})"},
      {"empty payload", Envelope{.Type = "req", .ReqID = "3", .Method = "empty"}, R"({"type":"reply","req_id":"3"})"},
      // Only type, id and payload or error are set: method, app id and
      // manifest version of the request are not copied.
      {"payload",
       Envelope{.Type = "req",
                .ReqID = "4",
                .Method = "echo",
                .AppID = "app",
                .ManifestVersion = 12,
                .Payload = R"({ "x" : 1 })"},
       R"({"type":"reply","req_id":"4","payload":{"x":1}})"},
      {"no id", Envelope{.Type = "req", .ReqID = "", .Method = "echo", .Payload = "1"},
       R"({"type":"reply","req_id":"","payload":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Body(dispatchOne(Context::Background(), d, c.req)), c.reply);
  }
}

// Registering the same name twice keeps only the later handler, and the earlier one is never
// called.
TEST(DispatchTest, LaterRegistrationReplacesEarlier) {
  Dispatcher d = NewDispatcher();
  int first = 0;
  int second = 0;
  d.Register("m", [&](const Context&, const Envelope&) -> Result<std::string> {
    ++first;
    return std::string("1");
  });
  d.Register("m", [&](const Context&, const Envelope&) -> Result<std::string> {
    ++second;
    return std::string("2");
  });
  Envelope reply = dispatchOne(Context::Background(), d, Envelope{.Type = "req", .ReqID = "x", .Method = "m"});
  EXPECT_EQ(reply.Payload, "2");
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// One end of a socketpair runs the request loop on its own thread; the test
// speaks frames on the other end.
class LoopFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    client_.reset(sv[0]);
    server_.reset(sv[1]);
  }
  // Joins a loop thread that Finish did not join, because destroying a joinable std::thread would
  // terminate the binary.
  void TearDown() override {
    if (loop_.joinable()) loop_.join();
  }

  // The context is captured by value because the thread may outlive the caller's argument. result_
  // can be set only once, so Start runs at most once per test.
  void Start(const Context& ctx) {
    loop_ = std::thread([this, ctx] {
      FdStream s(server_.get());
      result_.set_value(Serve(ctx, s, d_));
    });
  }
  void Start() { Start(Context::Background()); }

  // Waits for the loop's result and closes the server end, so that the
  // client then reads what was written and the end of the stream.
  Error Finish() {
    // Blocks until Serve returns. get_future may be called only once on a promise, so Finish is
    // called at most once per test.
    Error e = result_.get_future().get();
    loop_.join();
    // The client end's read reaches end of stream only after every descriptor of the peer end is
    // closed. Without this reset, Rest would block.
    server_.reset();
    return e;
  }

  // The ASSERT inside this helper returns only from Send, not from the test that called it.
  void Send(const std::string& bytes) {
    FdStream s(client_.get());
    ASSERT_TRUE(s.Write(bytes).ok());
  }
  // A half-close: the loop then sees end of stream between frames and ends cleanly, while the
  // client can still read the replies.
  void CloseWrite() { ::shutdown(client_.get(), SHUT_WR); }

  // The body of the next frame from the loop.
  std::string ReceiveBody() {
    // On a read failure this returns the error text with a prefix, so an EXPECT_EQ against a body
    // shows the message.
    FdStream s(client_.get());
    auto env = ReadFrame(s);
    if (!env.ok()) return "error: " + env.error().message();
    return Body(*env);
  }
  // Everything left on the client end until the end of the stream.
  std::string Rest() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  Dispatcher d_ = TestDispatcher();
  UniqueFd client_;
  UniqueFd server_;
  std::thread loop_;
  std::promise<Error> result_;
};

// Split at 2 bytes (inside the header), 4 (right after it) and 20 (inside the body). Each time the
// loop must join the pieces into one frame, and the payload "[1, 2]" comes back compacted as
// "[1,2]".
TEST_F(LoopFixture, FrameSplitAcrossTwoWrites) {
  Start();
  const std::string frame = FrameBytes(R"({"type":"req","req_id":"7","method":"echo","payload":[1, 2]})");
  for (size_t split : {size_t{2}, size_t{4}, size_t{20}}) {
    SCOPED_TRACE(split);
    Send(frame.substr(0, split));
    Send(frame.substr(split));
    EXPECT_EQ(ReceiveBody(), R"({"type":"reply","req_id":"7","payload":[1,2]})");
  }
  CloseWrite();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(Rest(), "");
}

// All three frames arrive in one write, and each is answered in turn before the loop sees the end
// of the stream.
TEST_F(LoopFixture, BackToBackRequestsAnsweredInOrder) {
  Start();
  Send(FrameBytes(R"({"type":"req","req_id":"a","method":"echo","payload":"first"})") +
       FrameBytes(R"({"type":"req","req_id":"b","method":"nope"})") +
       FrameBytes(R"({"type":"req","req_id":"c","method":"fail"})"));
  CloseWrite();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(Rest(), FrameBytes(R"({"type":"reply","req_id":"a","payload":"first"})") +
                        FrameBytes(R"({"type":"err","req_id":"b","error":"method not found: nope"})") +
                        FrameBytes(R"({"type":"err","req_id":"c","error":"backend: tavisk: exit status 3"})"));
}

// Only frames whose type is exactly "req" get a reply. The others, including a missing type and
// the body "null", are skipped silently and the loop carries on.
TEST_F(LoopFixture, OnlyRequestsAreAnswered) {
  Start();
  Send(FrameBytes(R"({"type":"reply","req_id":"1","method":"echo"})") +
       FrameBytes(R"({"type":"err","req_id":"2","method":"echo"})") +
       FrameBytes(R"({"type":"REQ","req_id":"3","method":"echo"})") +
       FrameBytes(R"({"type":"req ","req_id":"4","method":"echo"})") + FrameBytes(R"({"req_id":"5","method":"echo"})") +
       FrameBytes("null") + FrameBytes(R"({"type":"req","req_id":"6","method":"echo","payload":6})"));
  CloseWrite();
  EXPECT_TRUE(Finish().ok());
  EXPECT_EQ(Rest(), FrameBytes(R"({"type":"reply","req_id":"6","payload":6})"));
}

// The whole input and the half-close are written up front, so Serve can run on this thread with no
// loop thread.
TEST_F(LoopFixture, RequestLoopEndingsTable) {
  const std::string req = FrameBytes(R"({"type":"req","req_id":"1","method":"echo","payload":1})");
  const std::string reply = FrameBytes(R"({"type":"reply","req_id":"1","payload":1})");
  struct Case {
    std::string name;
    std::string input;  // then the client stops writing
    std::string error;  // "" for an orderly end
  };
  // By these cases, a stream that ends right after a complete header counts as an orderly end, the
  // same as an end between frames. Every other fault is the reader's error behind "ipc serve:
  // read: ".
  const Case cases[] = {
      {"end between frames", req, ""},
      {"end after a header", req + FrameHeader(10), ""},
      {"end inside a header", req + FrameHeader(10).substr(0, 2), "ipc serve: read: unexpected EOF"},
      {"end inside a body", req + FrameHeader(10) + "{\"t", "ipc serve: read: ipc: read body: unexpected EOF"},
      {"zero-length frame", req + FrameHeader(0) + req, "ipc serve: read: ipc: zero-length frame"},
      {"frame over 1 MiB", req + FrameHeader(MaxFrameSize + 1) + req, "ipc serve: read: ipc: frame exceeds max size"},
      {"undecodable body", req + FrameBytes("[]") + req,
       "ipc serve: read: ipc: unmarshal envelope: json: cannot read array into an object"},
      {"wrong type", req + FrameBytes(R"({"type":"req","req_id":1})") + req,
       "ipc serve: read: ipc: unmarshal envelope: json: cannot read number into string field \"req_id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd client(sv[0]);
    UniqueFd server(sv[1]);
    {
      FdStream cs(client.get());
      ASSERT_TRUE(cs.Write(c.input).ok());
    }
    ::shutdown(client.get(), SHUT_WR);
    FdStream ss(server.get());
    Error e = Serve(Context::Background(), ss, d_);
    EXPECT_EQ(e.message(), c.error);
    // Closes the server end so the read loop below reaches end of stream.
    server.reset();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(client.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // Only the good request before the fault is answered; the bad frame is not.
    EXPECT_EQ(out, reply);
  }
}

// The handler's payload is MaxFrameSize + 2 bytes before the envelope keys are added, so the reply
// body is always over the limit.
TEST_F(LoopFixture, OversizedReplyEndsLoopWithNothingWritten) {
  d_.Register("big", [](const Context&, const Envelope&) -> Result<std::string> {
    return "\"" + std::string(MaxFrameSize, 'x') + "\"";
  });
  Start();
  Send(FrameBytes(R"({"type":"req","req_id":"1","method":"big"})") +
       FrameBytes(R"({"type":"req","req_id":"2","method":"echo"})"));
  // There is no CloseWrite here: the loop ends by itself on the failed write, before it reads the
  // second request.
  Error e = Finish();
  EXPECT_EQ(e.message(), "ipc serve: write: ipc: frame exceeds max size");
  // Is finds ErrFrameTooLarge through the "ipc serve: write: " wrapping.
  EXPECT_TRUE(Is(e, ErrFrameTooLarge));
  EXPECT_EQ(Rest(), "");  // neither the big reply nor the next one
}

TEST_F(LoopFixture, WriteToVanishedPeerEndsOnlyTheLoop) {
  struct sigaction dfl {};
  struct sigaction old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end the test binary
  // The request is sent and the client closed before the loop starts. The loop therefore reads a
  // complete frame and fails only when it writes the reply, with the default SIGPIPE action in
  // force.
  Send(FrameBytes(R"({"type":"req","req_id":"1","method":"echo","payload":1})"));
  client_.reset();
  Start();
  Error e = Finish();
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(e.message(), "ipc serve: write: ipc: write length: write: broken pipe");
}

// A stream that reports when the loop first waits in a read.
class ReadProbe : public Stream {
 public:
  // Wraps an FdStream. Its first Read fulfils `reading`; exchange ensures set_value runs only
  // once, because a second call on the promise would throw.
  explicit ReadProbe(int fd) : inner_(fd) {}
  Result<size_t> Read(char* buf, size_t len) override {
    if (!signalled_.exchange(true)) reading.set_value();
    return inner_.Read(buf, len);
  }
  Error Write(std::string_view data) override { return inner_.Write(data); }
  std::promise<void> reading;

 private:
  FdStream inner_;
  std::atomic<bool> signalled_{false};
};

// The context ends while the loop waits for a frame: the request that then
// arrives is still dispatched, with the ended context, and answered; the
// loop stops before the next read with the context's error, unwrapped.
TEST_F(LoopFixture, ContextEndedWhileWaiting) {
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  Error seen_by_handler = Error::New("handler not called");
  d_.Register("probe", [&](const Context& c, const Envelope&) -> Result<std::string> {
    seen_by_handler = c.Err();
    return std::string("\"answered\"");
  });
  ReadProbe probe(server_.get());
  std::future<void> reading = probe.reading.get_future();
  // Started by hand rather than with Start, because Serve must be given the probe stream instead
  // of a plain FdStream.
  std::thread loop([&] { result_.set_value(Serve(ctx, probe, d_)); });
  // Waiting here means the cancel happens while Serve is already in its first read, not before
  // Serve could check the context.
  reading.wait();
  h.Cancel();
  Send(FrameBytes(R"({"type":"req","req_id":"1","method":"probe"})"));
  // A request read after the cancel is still dispatched and answered. The handler sees ErrCanceled
  // from its context.
  EXPECT_EQ(ReceiveBody(), R"({"type":"reply","req_id":"1","payload":"answered"})");
  Error e = result_.get_future().get();
  loop.join();
  // Serve returns the context's error itself, without the "ipc serve:" prefix.
  EXPECT_TRUE(e.SameAs(ErrCanceled));
  EXPECT_TRUE(seen_by_handler.SameAs(ErrCanceled));

  // An already ended context stops the loop before it reads anything.
  Send(FrameBytes(R"({"type":"req","req_id":"2","method":"echo"})"));
  // A second Serve with the already ended context returns ErrCanceled, and request 2 stays unread
  // in the socket.
  FdStream s(server_.get());
  EXPECT_TRUE(Serve(ctx, s, d_).SameAs(ErrCanceled));
  server_.reset();
  client_.reset();
}

// Several connections at once share one dispatcher and one context; each
// gets its own replies in its own order.
TEST(ServeConcurrentTest, ConcurrentConnections) {
  // Each of the four threads owns a socket pair and a Serve thread, and all of them share the
  // const dispatcher. Each thread writes only its own slot of failures, so no slot has two
  // writers.
  const Dispatcher d = TestDispatcher();
  constexpr int kConns = 4;
  constexpr int kRequests = 50;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kConns);
  for (int c = 0; c < kConns; ++c) {
    threads.emplace_back([&, c] {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
      UniqueFd client(sv[0]);
      UniqueFd server(sv[1]);
      std::thread loop([&] {
        FdStream s(server.get());
        Error e = Serve(Context::Background(), s, d);
        // A non-empty error from Serve, such as a read fault, is recorded for this connection.
        if (e) failures[static_cast<size_t>(c)] += "loop: " + e.message() + "\n";
      });
      FdStream cs(client.get());
      for (int i = 0; i < kRequests; ++i) {
        const std::string id = std::to_string(c) + "-" + std::to_string(i);
        // Requests strictly alternate with replies, so each reply read belongs to the request just
        // sent. Even i goes to "nope" and must get "err"; odd i goes to "echo" and must get
        // "reply".
        if (WriteFrame(cs, Envelope{.Type = "req",
                                    .ReqID = id,
                                    .Method = i % 2 ? "echo" : "nope",
                                    .Payload = "[" + id.substr(0, 1) + "]"})) {
          break;
        }
        auto reply = ReadFrame(cs);
        if (!reply.ok() || reply->ReqID != id || reply->Type != (i % 2 ? "reply" : "err")) {
          failures[static_cast<size_t>(c)] += "bad reply to " + id + "\n";
        }
      }
      ::shutdown(client.get(), SHUT_WR);
      loop.join();
    });
  }
  for (auto& t : threads) t.join();
  for (int c = 0; c < kConns; ++c) EXPECT_EQ(failures[static_cast<size_t>(c)], "") << "connection " << c;
}

}  // namespace
}  // namespace tavisk::ipc
