#include "ipc/frame.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "testutil/kit.h"

namespace tavisk::ipc {
namespace {

// An in-memory stream end: hands out `data_` in reads of at most `chunk_`
// bytes, ends at `cut_` (the stream stops there as if the peer closed), and
// fails with `fail_` once `fail_at_` bytes were read.
class MemReader : public Reader {
 public:
  explicit MemReader(std::string data) : data_(std::move(data)), cut_(data_.size()) {}
  MemReader& Cut(size_t at) {
    cut_ = std::min(at, data_.size());
    return *this;
  }
  MemReader& Chunk(size_t n) {
    chunk_ = n;
    return *this;
  }
  MemReader& FailAt(size_t at, Error e) {
    fail_at_ = at;
    fail_ = std::move(e);
    return *this;
  }
  size_t consumed() const { return pos_; }

  Result<size_t> Read(char* buf, size_t len) override {
    if (!fail_.ok() && pos_ >= fail_at_) return fail_;
    size_t end = std::min(cut_, pos_ + std::min(len, chunk_));
    if (!fail_.ok()) end = std::min(end, fail_at_);
    const size_t n = end - pos_;
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ = end;
    return n;
  }

 private:
  std::string data_;
  size_t cut_;
  size_t chunk_ = SIZE_MAX;
  size_t pos_ = 0;
  size_t fail_at_ = SIZE_MAX;
  Error fail_;
};

// Records every write; the write numbered `fail_on_` (from 0) fails.
class MemWriter : public Writer {
 public:
  Error Write(std::string_view data) override {
    const size_t k = writes.size();
    writes.emplace_back(data);
    if (k == fail_on) return fail;
    bytes.append(data);
    return Error();
  }
  std::vector<std::string> writes;
  std::string bytes;
  size_t fail_on = SIZE_MAX;
  Error fail = Error::New("disk on fire");
};

using testkit::FrameBytes;
using testkit::FrameHeader;

std::string Encode(const Envelope& env) {
  MemWriter w;
  Error e = WriteFrame(w, env);
  EXPECT_TRUE(e.ok()) << e.message();
  return w.bytes;
}

TEST(FrameWriteTest, EncodingTable) {
  struct Case {
    std::string name;
    Envelope env;
    std::string body;
  };
  Envelope full;
  full.Type = "req";
  full.ReqID = "r-1";
  full.Method = "tavisk.scan";
  full.AppID = "app";
  full.ManifestVersion = -9223372036854775807 - 1;
  full.Payload = R"({"path":"/x"})";
  full.Error = "e";
  Envelope html;
  html.Type = "reply";
  html.ReqID = "<&>";
  html.Payload = "{ \"a\" : \"<b>\" }";
  html.Error = "line\nbreak \"q\" \\ \x01\xff \xe2\x80\xa8";
  Envelope mv;
  mv.Type = "req";
  mv.ManifestVersion = 9223372036854775807;
  const Case cases[] = {
      {"unknown method reply", Envelope{.Type = "err", .ReqID = "42", .Error = "method not found: nope"},
       R"({"type":"err","req_id":"42","error":"method not found: nope"})"},
      {"empty reply", Envelope{.Type = "reply", .ReqID = ""}, R"({"type":"reply","req_id":""})"},
      {"empty envelope", Envelope{}, R"({"type":"","req_id":""})"},
      {"every field, in order", full,
       R"({"type":"req","req_id":"r-1","method":"tavisk.scan","app_id":"app",)"
       R"("manifest_version":-9223372036854775808,"payload":{"path":"/x"},"error":"e"})"},
      {"escaping", html,
       R"({"type":"reply","req_id":"\u003c\u0026\u003e","payload":{"a":"\u003cb\u003e"},)"
       R"("error":"line\nbreak \"q\" \\ \u0001\ufffd \u2028"})"},
      {"largest version", mv, R"({"type":"req","req_id":"","manifest_version":9223372036854775807})"},
      {"payload null", Envelope{.Type = "reply", .ReqID = "1", .Payload = "null"},
       R"({"type":"reply","req_id":"1","payload":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    Error e = WriteFrame(w, c.env);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(w.bytes, FrameHeader(static_cast<uint32_t>(c.body.size())) + c.body);
  }
  // The reference bytes: 61 bytes, header 00 00 00 3d.
  EXPECT_EQ(Encode(Envelope{.Type = "err", .ReqID = "42", .Error = "method not found: nope"}).substr(0, 4),
            std::string("\x00\x00\x00\x3d", 4));
}

// An envelope whose encoded body is exactly `size` bytes.
Envelope OfBodySize(size_t size) {
  Envelope env;
  env.Type = "reply";
  const size_t overhead = std::string(R"({"type":"reply","req_id":"","payload":""})").size();
  env.Payload = "\"" + std::string(size - overhead, 'x') + "\"";
  return env;
}

TEST(FrameWriteTest, SizeLimit) {
  MemWriter w;
  ASSERT_TRUE(WriteFrame(w, OfBodySize(MaxFrameSize)).ok());
  ASSERT_EQ(w.bytes.size(), 4 + MaxFrameSize);
  EXPECT_EQ(w.bytes.substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  MemReader r(w.bytes);
  auto env = ReadFrame(r);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Payload.size(), MaxFrameSize - 39);

  MemWriter big;
  Error e = WriteFrame(big, OfBodySize(MaxFrameSize + 1));
  EXPECT_TRUE(e.SameAs(ErrFrameTooLarge));
  EXPECT_EQ(e.message(), "ipc: frame exceeds max size");
  EXPECT_TRUE(big.writes.empty());

  // The limit applies to the encoded body: escaping can push a payload
  // that fits as given over it.
  Envelope escaped;
  escaped.Type = "reply";
  escaped.Payload = "\"" + std::string(MaxFrameSize / 6 + 1, '<') + "\"";
  MemWriter w2;
  EXPECT_TRUE(WriteFrame(w2, escaped).SameAs(ErrFrameTooLarge));
  EXPECT_TRUE(w2.writes.empty());
}

// The writer sizes the body before building it; the size it finds must be
// the size it builds, whatever needs escaping and however the payload came.
TEST(FrameWriteTest, SizeFoundBeforeBuildingIsExact) {
  // Every string member has something to escape.
  const Envelope base{
      .Type = "reply\x01", .ReqID = "<&>", .Method = "m\xff", .AppID = "\xe2\x80\xa8", .ManifestVersion = -5};
  for (bool compact : {false, true}) {
    for (size_t extra : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "compact " << compact << " extra " << extra);
      // Filled up through the payload...
      Envelope env = base;
      env.Error = "e\"";
      const size_t fixed = MarshalEnvelope(env).value().size() + std::string(R"(,"payload":"")").size();
      const std::string text = "[\"" + std::string(MaxFrameSize - fixed - 2 + extra, 'x') + "\"]";
      env.Payload = compact ? json::RawJson(json::Compact::From(text).value()) : json::RawJson(text);
      MemWriter w;
      Error e = WriteFrame(w, env);
      if (extra == 0) {
        ASSERT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(w.bytes.size(), 4 + MaxFrameSize);
        EXPECT_EQ(w.bytes.substr(4), MarshalEnvelope(env).value());
      } else {
        EXPECT_TRUE(e.SameAs(ErrFrameTooLarge));
        EXPECT_TRUE(w.writes.empty());
      }
      // ...and through an error text that grows six times when escaped.
      env = base;
      env.Payload = compact ? json::RawJson(json::Compact::From("{}").value()) : json::RawJson("{ }");
      const size_t room = MaxFrameSize - MarshalEnvelope(env).value().size() - std::string(R"(,"error":"")").size();
      env.Error = std::string(room / 6, '<') + std::string(room % 6 + extra, 'x');
      MemWriter w2;
      e = WriteFrame(w2, env);
      if (extra == 0) {
        ASSERT_TRUE(e.ok()) << e.message();
        EXPECT_EQ(w2.bytes.size(), 4 + MaxFrameSize);
      } else {
        EXPECT_TRUE(e.SameAs(ErrFrameTooLarge));
        EXPECT_TRUE(w2.writes.empty());
      }
    }
  }
}

// A payload known to be compact is copied as it is; the same text given
// plainly is checked and compacted. Either way the frame is the same.
TEST(FrameWriteTest, CompactPayloadTravelsAsItIs) {
  const std::string spaced = "{ \"k\" : [ \"<v>\", 2.5e3, null ] ,\"\xff\": true }";
  auto compact = json::Compact::From(spaced);
  ASSERT_TRUE(compact.ok());
  const std::string want =
      R"({"type":"reply","req_id":"1","payload":{"k":["\u003cv\u003e",2.5e3,null],"\ufffd":true}})";
  EXPECT_EQ(Encode(Envelope{.Type = "reply", .ReqID = "1", .Payload = *compact}), FrameBytes(want));
  EXPECT_EQ(Encode(Envelope{.Type = "reply", .ReqID = "1", .Payload = spaced}), FrameBytes(want));
  EXPECT_EQ(Encode(Envelope{.Type = "reply", .ReqID = "1", .Payload = compact->text()}), FrameBytes(want));
}

TEST(FrameWriteTest, Failures) {
  Envelope ok{.Type = "reply", .ReqID = "1", .Payload = "{}"};
  // The failed write is the last one: no body follows a failed header.
  struct Case {
    const char* name;
    size_t fail_on;
    const char* want;
  } cases[] = {
      {"header write fails", 0, "ipc: write length: disk on fire"},
      {"body write fails", 1, "ipc: write body: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemWriter w;
    w.fail_on = c.fail_on;
    Error e = WriteFrame(w, ok);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_TRUE(Is(e, w.fail));
    EXPECT_EQ(w.writes.size(), c.fail_on + 1);
  }
  for (const char* payload : {"{", "{\"a\":}", "nope", "{} {}", "'x'"}) {
    SCOPED_TRACE(testing::Message() << "payload " << payload);
    MemWriter w;
    Error e = WriteFrame(w, Envelope{.Type = "reply", .ReqID = "1", .Payload = payload});
    EXPECT_EQ(e.message().rfind("ipc: marshal envelope: json: ", 0), 0u) << e.message();
    EXPECT_TRUE(w.writes.empty());
  }
}

TEST(FrameReadTest, HeaderAndBodyBounds) {
  {
    SCOPED_TRACE("header announces one byte too many");
    MemReader r(FrameHeader(MaxFrameSize + 1) + std::string(16, '{'));
    auto env = ReadFrame(r);
    ASSERT_FALSE(env.ok());
    EXPECT_TRUE(env.error().SameAs(ErrFrameTooLarge));
    EXPECT_EQ(r.consumed(), 4u);  // the body is left unread
  }
  {
    SCOPED_TRACE("largest header value");
    MemReader r(FrameHeader(0xFFFFFFFF));
    EXPECT_TRUE(ReadFrame(r).error().SameAs(ErrFrameTooLarge));
  }
  {
    SCOPED_TRACE("zero length");
    MemReader r(FrameHeader(0) + FrameHeader(0));
    Error e1 = ReadFrame(r).error();
    Error e2 = ReadFrame(r).error();
    EXPECT_EQ(e1.message(), "ipc: zero-length frame");
    EXPECT_EQ(e2.message(), "ipc: zero-length frame");
    EXPECT_FALSE(e1.SameAs(e2));  // a fresh error each time
  }
}

// A valid frame cut at every position: before the first byte the plain end
// of stream, inside the header an unexpected end (both unwrapped), after the
// header "ipc: read body: " around the end or unexpected end.
TEST(FrameReadTest, TruncatedAtEveryPosition) {
  const std::string frame = FrameBytes(R"({"type":"req","req_id":"42","method":"nope"})");
  ASSERT_EQ(frame.substr(0, 4), std::string("\x00\x00\x00\x2c", 4));
  for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
    for (size_t cut = 0; cut < frame.size(); ++cut) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << " chunk " << chunk);
      MemReader r(frame);
      r.Cut(cut).Chunk(chunk);
      auto env = ReadFrame(r);
      ASSERT_FALSE(env.ok());
      const Error e = env.error();
      if (cut == 0) {
        EXPECT_TRUE(e.SameAs(ErrEOF));
      } else if (cut < 4) {
        EXPECT_TRUE(e.SameAs(ErrUnexpectedEOF));
      } else if (cut == 4) {
        EXPECT_EQ(e.message(), "ipc: read body: EOF");
        EXPECT_TRUE(e.cause().SameAs(ErrEOF));
      } else {
        EXPECT_EQ(e.message(), "ipc: read body: unexpected EOF");
        EXPECT_TRUE(e.cause().SameAs(ErrUnexpectedEOF));
      }
    }
    SCOPED_TRACE(testing::Message() << "whole frame, chunk " << chunk);
    MemReader r(frame + frame);
    r.Chunk(chunk);
    for (int i = 0; i < 2; ++i) {
      auto env = ReadFrame(r);
      ASSERT_TRUE(env.ok()) << env.error().message();
      EXPECT_EQ(env->ReqID, "42");
      EXPECT_EQ(env->Method, "nope");
    }
    EXPECT_TRUE(ReadFrame(r).error().SameAs(ErrEOF));
  }

  // The reference cases: 10 announced, nothing or 3 bytes follow.
  MemReader none(FrameHeader(10));
  EXPECT_TRUE(Is(ReadFrame(none).error(), ErrEOF));
  MemReader three(FrameHeader(10) + "{\"t");
  Error e = ReadFrame(three).error();
  EXPECT_TRUE(Is(e, ErrUnexpectedEOF));
  EXPECT_FALSE(Is(e, ErrEOF));
}

TEST(FrameReadTest, ReadErrorsPassThrough) {
  const std::string frame = FrameBytes(R"({"type":"req"})");
  const Error io = Error::New("read: connection reset by peer");
  for (size_t at : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(at);
    MemReader r(frame);
    r.FailAt(at, io);
    EXPECT_TRUE(ReadFrame(r).error().SameAs(io));  // unchanged, not wrapped
  }
  MemReader r(frame);
  r.FailAt(6, io);
  Error e = ReadFrame(r).error();
  EXPECT_EQ(e.message(), "ipc: read body: read: connection reset by peer");
  EXPECT_TRUE(e.cause().SameAs(io));
}

TEST(FrameReadTest, DecodingTable) {
  struct Case {
    std::string name;
    std::string body;
    bool ok;
    Envelope want;
  };
  const Case cases[] = {
      {"null", "null", true, Envelope{}},
      {"null with space", " \n null\t", true, Envelope{}},
      {"full", R"({"type":"req","req_id":"7","method":"m","app_id":"a","manifest_version":3,"payload":{},"error":"e"})",
       true,
       Envelope{.Type = "req",
                .ReqID = "7",
                .Method = "m",
                .AppID = "a",
                .ManifestVersion = 3,
                .Payload = "{}",
                .Error = "e"}},
      {"payload keeps inner spaces", R"({"type":"req","payload": { "a" : [ 1 , 2 ] } })", true,
       Envelope{.Type = "req", .ReqID = "", .Payload = R"({ "a" : [ 1 , 2 ] })"}},
      {"payload null", R"({"payload":null})", true, Envelope{.Type = "", .ReqID = "", .Payload = "null"}},
      {"payload scalar", R"({"payload":"\u003c"})", true, Envelope{.Type = "", .ReqID = "", .Payload = R"("\u003c")"}},
      {"null leaves fields empty", R"({"type":null,"req_id":null,"manifest_version":null})", true, Envelope{}},
      {"keys without regard to case", R"({"TYPE":"req","Req_Id":"9","METHOD":"m","App_ID":"x","Manifest_Version":2})",
       true, Envelope{.Type = "req", .ReqID = "9", .Method = "m", .AppID = "x", .ManifestVersion = 2}},
      {"later duplicate wins", R"({"req_id":"1","REQ_ID":"2","payload":1,"Payload":[2]})", true,
       Envelope{.Type = "", .ReqID = "2", .Payload = "[2]"}},
      {"exact key after folded", R"({"Type":"x","type":"req"})", true, Envelope{.Type = "req", .ReqID = ""}},
      {"unknown keys ignored", R"({"type":"req","extra":{"deep":[1,{"x":null}]},"id":5})", true,
       Envelope{.Type = "req", .ReqID = ""}},
      {"escapes and invalid UTF-8", "{\"req_id\":\"a\\u00e9\\n\xff\\ud800\"}", true,
       Envelope{.Type = "", .ReqID = "a\xc3\xa9\n\xef\xbf\xbd\xef\xbf\xbd"}},
      {"version edges", R"({"manifest_version":-9223372036854775808})", true,
       Envelope{.Type = "", .ReqID = "", .ManifestVersion = 0 - 9223372036854775807 - 1}},
      {"array", "[]", false, {}},
      {"string", R"("req")", false, {}},
      {"number", "1", false, {}},
      {"true", "true", false, {}},
      {"trailing text", R"({"type":"req"} x)", false, {}},
      {"two objects", R"({"type":"req"}{})", false, {}},
      {"not JSON", "hello", false, {}},
      {"unterminated", R"({"type":"req")", false, {}},
      {"req_id number", R"({"req_id":42})", false, {}},
      {"type bool", R"({"type":true})", false, {}},
      {"method object", R"({"method":{}})", false, {}},
      {"error array", R"({"error":[]})", false, {}},
      {"version fraction", R"({"manifest_version":1.5})", false, {}},
      {"version exponent", R"({"manifest_version":1e3})", false, {}},
      {"version string", R"({"manifest_version":"1"})", false, {}},
      {"version too large", R"({"manifest_version":9223372036854775808})", false, {}},
      {"version too small", R"({"manifest_version":-9223372036854775809})", false, {}},
      {"wrong type after a good value", R"({"req_id":"1","Req_ID":1})", false, {}},
      {"bad payload", R"({"payload":[1,]})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemReader r(FrameBytes(c.body));
    auto env = ReadFrame(r);
    if (!c.ok) {
      ASSERT_FALSE(env.ok());
      EXPECT_EQ(env.error().message().rfind("ipc: unmarshal envelope: json: ", 0), 0u) << env.error().message();
      continue;
    }
    ASSERT_TRUE(env.ok()) << env.error().message();
    EXPECT_EQ(env->Type, c.want.Type);
    EXPECT_EQ(env->ReqID, c.want.ReqID);
    EXPECT_EQ(env->Method, c.want.Method);
    EXPECT_EQ(env->AppID, c.want.AppID);
    EXPECT_EQ(env->ManifestVersion, c.want.ManifestVersion);
    EXPECT_EQ(env->Payload, c.want.Payload);
    EXPECT_EQ(env->Error, c.want.Error);
  }
}

TEST(FrameReadTest, NestingBombIsRefusedWithoutCrashing) {
  // A body of 1 MiB of '[' as the payload and as the whole body.
  std::string body = R"({"payload":)" + std::string(MaxFrameSize - 11, '[');
  ASSERT_EQ(body.size(), MaxFrameSize);
  for (const std::string& b : {body, std::string(MaxFrameSize, '[')}) {
    MemReader r(FrameBytes(b));
    auto env = ReadFrame(r);
    ASSERT_FALSE(env.ok());
    EXPECT_EQ(env.error().message().rfind("ipc: unmarshal envelope: ", 0), 0u);
  }
  // The limit of 10000 levels counts the envelope itself: a payload of 9999
  // levels is accepted and sent on as it is, one more level is refused.
  const std::string deep = std::string(9999, '[') + std::string(9999, ']');
  MemReader over(FrameBytes(R"({"type":"req","payload":[)" + deep + "]}"));
  EXPECT_FALSE(ReadFrame(over).ok());
  MemReader r(FrameBytes(R"({"type":"req","payload":)" + deep + "}"));
  auto env = ReadFrame(r);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->Payload, deep);
  Envelope reply{.Type = "reply", .ReqID = "", .Payload = deep};
  EXPECT_EQ(Encode(reply), FrameBytes(R"({"type":"reply","req_id":"","payload":)" + deep + "}"));
}

// A request payload with inner white space is kept as it came, and sent on
// compacted when it is used as a reply payload.
TEST(FrameReadTest, PayloadKeptThenCompacted) {
  const std::string payload = "{ \"cmd\" : \"a < b && c\" ,\n \"n\" : [ 1 , 2 ] }";
  MemReader r(FrameBytes(R"({"type":"req","req_id":"1","payload":)" + payload + "}"));
  auto req = ReadFrame(r);
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(req->Payload, payload);
  Envelope reply{.Type = "reply", .ReqID = req->ReqID, .Payload = req->Payload};
  EXPECT_EQ(Encode(reply),
            FrameBytes(R"({"type":"reply","req_id":"1","payload":{"cmd":"a \u003c b \u0026\u0026 c","n":[1,2]}})"));
}

TEST(FdStreamTest, WriteToVanishedPeerFailsWithoutSignal) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]);
  ::close(sv[1]);
  // With the default action a SIGPIPE would end this test binary.
  struct sigaction dfl {};
  struct sigaction old {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &dfl, &old);
  FdStream s(a.get());
  Error e = WriteFrame(s, Envelope{.Type = "reply", .ReqID = "1"});
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(e.message(), "ipc: write length: write: broken pipe");
}

TEST(FdStreamTest, WorksOnPipes) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]);
  UniqueFd w(p[1]);
  FdStream ws(w.get());
  ASSERT_TRUE(WriteFrame(ws, Envelope{.Type = "req", .ReqID = "5", .Method = "m", .Payload = "[1]"}).ok());
  w.reset();
  FdStream rs(r.get());
  auto env = ReadFrame(rs);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(env->ReqID, "5");
  EXPECT_EQ(env->Payload, "[1]");
  EXPECT_TRUE(ReadFrame(rs).error().SameAs(ErrEOF));
}

// A connected pair of descriptors, [0] to read and [1] to write, whose
// writing end holds little: a pipe of one page or a socket pair with the
// smallest send buffer. A large frame then takes many partial sends.
struct SmallChannel {
  explicit SmallChannel(bool socket) {
    int fds[2];
    if (socket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      const int small = 4096;
      ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    } else {
      EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    }
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
  UniqueFd r;
  UniqueFd w;
};

std::atomic<int> g_signals{0};
void countSignal(int) { g_signals.fetch_add(1); }

// A reply whose body is about 600 KiB.
Envelope bigReply() {
  return Envelope{.Type = "reply", .ReqID = "7", .Payload = "\"" + std::string(600 << 10, 'q') + "\""};
}

// The header and the body go out together in as many sends as the channel
// takes, interrupted by signals (without SA_RESTART, so a send that has
// moved some bytes returns short and one that has not fails with EINTR):
// each carries on exactly where the last stopped.
TEST(FdStreamTest, FrameWholeThroughShortSendsAndSignals) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = countSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGUSR1, &sa, &old);
  const Envelope env = bigReply();
  const std::string want = Encode(env);
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    SmallChannel ch(socket);
    g_signals = 0;
    std::atomic<bool> started{false};
    pthread_t writer_id{};
    Error err = Error::New("not run");
    std::thread writer([&] {
      writer_id = ::pthread_self();
      started = true;
      FdStream s(ch.w.get());
      err = WriteFrame(s, env);
      ch.w.reset();  // ends the reader's loop
    });
    while (!started) std::this_thread::yield();
    std::string got;
    char buf[1000];  // less than the channel holds: the writer stays ahead
    for (int reads = 1;; ++reads) {
      ssize_t n = ::read(ch.r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      // Never near the end, where the writer may be done: the channel
      // holds far less than 64 KiB.
      if (reads % 8 == 0 && got.size() + (64 << 10) < want.size()) {
        const int before = g_signals;
        if (::pthread_kill(writer_id, SIGUSR1) != 0) {
          ADD_FAILURE() << "pthread_kill";
          continue;
        }
        while (g_signals == before) std::this_thread::yield();
      }
    }
    writer.join();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_GT(g_signals, 0);
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
  }
  ::sigaction(SIGUSR1, &old, nullptr);
}

// A reader that goes once the header is out: the failure is the body's, and
// the header bytes went first. (A reader gone before anything went out is
// WriteToVanishedPeerFailsWithoutSignal: "ipc: write length: ...".)
TEST(FdStreamTest, PeerGoneAfterTheHeaderFailsInTheBody) {
  for (bool socket : {true, false}) {
    SCOPED_TRACE(socket ? "socket pair" : "pipe");
    SmallChannel ch(socket);
    Error err;
    std::thread writer([&] {
      FdStream s(ch.w.get());
      err = WriteFrame(s, bigReply());
    });
    pollfd pfd{ch.r.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, 20000), 1);
    char head[4];
    ASSERT_EQ(::read(ch.r.get(), head, 4), 4);
    const std::string want = Encode(bigReply());
    EXPECT_EQ(std::string(head, 4), want.substr(0, 4));
    // Shutting the socket's reading side (not closing it with bytes unread,
    // which resets the connection) makes the next send fail as a closed pipe does.
    if (socket) {
      ::shutdown(ch.r.get(), SHUT_RD);
    } else {
      ch.r.reset();
    }
    writer.join();
    EXPECT_EQ(err.message(), "ipc: write body: write: broken pipe");
  }
}

}  // namespace
}  // namespace tavisk::ipc
