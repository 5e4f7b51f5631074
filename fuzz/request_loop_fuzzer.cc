// The request loop (ipc::Serve) over a socketpair, driven by a sequence of
// operations: whole frames (requests with ids, other envelope types,
// garbage bodies, zero and oversized headers), frames written in fragments
// that the loop reads one at a time, a cancel of the loop's context, and a
// half-close. Handlers answer in process (echo, error, empty error, a reply
// near the 1 MiB limit, an invalid payload), so no process starts.
//
// The oracle is a small model of the loop run over the same byte stream:
// every "req" gets exactly one reply, in order, with its own id; other
// envelopes get none; the loop ends as the rules say (EOF between frames or
// after a header: no error; a bad frame: "ipc serve: read: ..."; a reply
// that cannot be written: "ipc serve: write: ..." and nothing of it sent).
// The bytes received must equal the model's replies exactly. Nothing may
// take longer than kHangLimit.
#include <fuzzer/FuzzedDataProvider.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/fd.h"
#include "common/json.h"
#include "fuzz_check.h"
#include "ipc/frame.h"
#include "ipc/server.h"

namespace {

namespace ipc = tavisk::ipc;
using tavisk::Result;

constexpr auto kHangLimit = std::chrono::seconds(5);
constexpr size_t kMaxOps = 24;
constexpr size_t kMaxBigReplies = 2;

// Handlers. "big" answers with a JSON string of N 'x' characters, N taken
// from its payload (a plain number).
const ipc::Dispatcher& dispatcher() {
  static const ipc::Dispatcher* d = [] {
    auto* d = new ipc::Dispatcher(ipc::NewDispatcher());
    d->Register("echo", [](const tavisk::Context&, const ipc::Envelope& req) -> Result<std::string> {
      return req.Payload.text();
    });
    d->Register("fail", [](const tavisk::Context&, const ipc::Envelope&) -> Result<std::string> {
      return tavisk::Error::New("handler failed");
    });
    d->Register("empty_err", [](const tavisk::Context&, const ipc::Envelope&) -> Result<std::string> {
      return tavisk::Error::New("");
    });
    d->Register("big", [](const tavisk::Context&, const ipc::Envelope& req) -> Result<std::string> {
      size_t n = 0;
      for (char c : req.Payload.text()) {
        if (c < '0' || c > '9' || n > ipc::MaxFrameSize * 2) break;
        n = n * 10 + static_cast<size_t>(c - '0');
      }
      std::string out;
      out.reserve(n + 2);
      out += '"';
      out.append(n, 'x');
      out += '"';
      return out;
    });
    d->Register("bad", [](const tavisk::Context&, const ipc::Envelope&) -> Result<std::string> {
      return std::string("{\"unclosed\":");
    });
    return d;
  }();
  return *d;
}

// What the model does with a request, by method.
ipc::Envelope modelReply(const ipc::Envelope& req) {
  ipc::Envelope r;
  r.ReqID = req.ReqID;
  const ipc::Dispatcher& d = dispatcher();
  if (d.Find(req.Method) == nullptr) {
    r.Type = ipc::kTypeErr;
    r.Error = "method not found: " + req.Method;
  } else if (req.Method == "fail") {
    r.Type = ipc::kTypeErr;
    r.Error = "handler failed";
  } else if (req.Method == "empty_err") {
    r.Type = ipc::kTypeErr;
  } else {
    r.Type = ipc::kTypeReply;
    ipc::Envelope mine = req;  // a handler may take the request's payload
    r.Payload = (*d.Find(req.Method))(tavisk::Context::Background(), mine).value();
  }
  return r;
}

std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

struct Outcome {
  std::string replies;  // the exact bytes written back
  std::string error;    // Serve's error message, "" for none
};

// The loop as the rules state it, over the whole stream sent (which always
// ends with the end of the stream). A cancel noticed at stream position
// `cancel_at` stops the loop at the first top-of-loop check at or after it
// (`inclusive`) or strictly after it: at a frame boundary either may happen,
// depending on whether the loop had already started waiting for the next
// frame.
Outcome model(std::string_view s, std::optional<size_t> cancel_at, bool inclusive) {
  Outcome o;
  size_t pos = 0;
  for (;;) {
    if (cancel_at && (inclusive ? pos >= *cancel_at : pos > *cancel_at)) {
      o.error = "context canceled";
      return o;
    }
    const size_t left = s.size() - pos;
    if (left == 0) return o;
    if (left < 4) {
      o.error = "ipc serve: read: unexpected EOF";
      return o;
    }
    const auto* h = reinterpret_cast<const unsigned char*>(s.data() + pos);
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (n == 0) {
      o.error = "ipc serve: read: ipc: zero-length frame";
      return o;
    }
    if (n > ipc::MaxFrameSize) {
      o.error = "ipc serve: read: ipc: frame exceeds max size";
      return o;
    }
    if (left == 4) return o;  // the peer closed right after a header
    if (left - 4 < n) {
      o.error = "ipc serve: read: ipc: read body: unexpected EOF";
      return o;
    }
    auto env = ipc::UnmarshalEnvelope(s.substr(pos + 4, n));
    pos += 4 + n;
    if (!env.ok()) {
      o.error = "ipc serve: read: ipc: unmarshal envelope: " + env.error().message();
      return o;
    }
    if (env->Type != "req") continue;
    auto body = ipc::MarshalEnvelope(modelReply(*env));
    if (!body.ok()) {
      o.error = "ipc serve: write: ipc: marshal envelope: " + body.error().message();
      return o;
    }
    if (body->size() > ipc::MaxFrameSize) {
      o.error = "ipc serve: write: ipc: frame exceeds max size";
      return o;
    }
    o.replies += header(static_cast<uint32_t>(body->size()));
    o.replies += *body;
  }
}

// One piece of the stream as it is sent.
struct Piece {
  std::string bytes;
  bool wait_read = false;  // wait until the loop has read it before going on
  bool cancel = false;     // then cancel the loop's context
};

const char* const kMethods[] = {"echo", "fail", "empty_err", "big", "bad", "nope", "", "ECHO"};
const char* const kOtherTypes[] = {"reply", "err", "REQ", "Req", "req ", ""};
const char* const kPayloads[] = {"{}", "null", "{ \"path\" : [1, 2] ,\"x\":\"\\u00e9\" }", "[]", "\"s\"", "-0.5e3"};

std::string requestBody(FuzzedDataProvider& in, size_t* big_left) {
  std::string id = in.ConsumeRandomLengthString(12);
  const char* method = kMethods[in.ConsumeIntegralInRange<size_t>(0, std::size(kMethods) - 1)];
  std::string body = "{\"type\":\"req\"";
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  if ((shape & 1) == 0) {
    body += ",\"req_id\":";
    tavisk::json::AppendString(&body, id);
  }
  if ((shape & 2) == 0) {
    body += ",\"method\":";
    tavisk::json::AppendString(&body, method);
  }
  if (std::string_view(method) == "big" && *big_left > 0) {
    --*big_left;
    // Around the largest payload that still fits: the reply's other bytes
    // are {"type":"reply","req_id":<id>,"payload":} and the quotes.
    std::string quoted;
    tavisk::json::AppendString(&quoted, (shape & 1) == 0 ? id : "");
    const long fit = static_cast<long>(ipc::MaxFrameSize) - 39 - static_cast<long>(quoted.size()) - 2;
    body += ",\"payload\":" + std::to_string(fit + in.ConsumeIntegralInRange<int>(-2, 2));
  } else {
    switch ((shape >> 2) & 3) {
      case 0: break;  // no payload
      case 1:
        body += ",\"payload\":";
        body += kPayloads[in.ConsumeIntegralInRange<size_t>(0, std::size(kPayloads) - 1)];
        break;
      default:
        // Any text: a body that does not decode ends the loop.
        body += ",\"payload\":" + in.ConsumeRandomLengthString(24);
        break;
    }
  }
  if ((shape & 16) != 0) body += ",\"manifest_version\":3,\"app_id\":\"a\"";
  body += '}';
  return body;
}

std::string otherBody(FuzzedDataProvider& in) {
  const size_t k = in.ConsumeIntegralInRange<size_t>(0, std::size(kOtherTypes) + 1);
  if (k == std::size(kOtherTypes)) return "null";
  if (k == std::size(kOtherTypes) + 1) return "{\"req_id\":\"1\",\"method\":\"echo\"}";  // no type
  std::string body = "{\"type\":";
  tavisk::json::AppendString(&body, kOtherTypes[k]);
  return body + ",\"req_id\":\"x\",\"method\":\"echo\",\"payload\":1}";
}

std::vector<Piece> operations(FuzzedDataProvider& in) {
  std::vector<Piece> out;
  size_t big_left = kMaxBigReplies;
  bool cancelled = false;
  auto frame = [](const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; };
  for (size_t k = 0; k < kMaxOps && in.remaining_bytes() > 0; ++k) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
      case 0:
      case 1:
      case 2: out.push_back({frame(requestBody(in, &big_left))}); break;
      case 3: out.push_back({frame(otherBody(in))}); break;
      case 4: {  // garbage body
        std::string body = in.ConsumeRandomLengthString(64);
        if (body.empty()) body = "x";
        out.push_back({frame(body)});
        break;
      }
      case 5: {  // a raw header: zero, oversized, or any length
        const int kind = in.ConsumeIntegralInRange<int>(0, 2);
        uint32_t n = kind == 0   ? 0
                     : kind == 1 ? static_cast<uint32_t>(ipc::MaxFrameSize) + 1 + in.ConsumeIntegral<uint8_t>()
                                 : in.ConsumeIntegral<uint32_t>();
        out.push_back({header(n)});
        break;
      }
      case 6: {  // the next request, in fragments read one by one
        std::string bytes = frame(requestBody(in, &big_left));
        while (!bytes.empty()) {
          size_t cut = in.ConsumeIntegralInRange<size_t>(1, std::min<size_t>(bytes.size(), 40));
          out.push_back({bytes.substr(0, cut), true});
          bytes.erase(0, cut);
        }
        break;
      }
      case 7:  // a few raw bytes: a piece of a header or of a body
        out.push_back({in.ConsumeRandomLengthString(6), true});
        break;
      case 8:
        if (!cancelled) {
          cancelled = true;
          out.push_back({"", true, true});
        }
        break;
      case 9:  // half-close: nothing more is sent
        return out;
    }
  }
  return out;
}

// A thread that lives for the whole run and does one job at a time: the
// loop runs on one, since starting a thread for every input would cost
// more than the input itself.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) { thread_.detach(); }

  void Start(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    job_ = std::move(job);
    done_ = false;
    cv_.notify_all();
  }
  // Whether the job has finished, waiting at most `limit` for it.
  bool Wait(std::chrono::microseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return done_; });
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return job_ != nullptr; });
      std::function<void()> job = std::move(job_);
      job_ = nullptr;
      lock.unlock();
      job();
      lock.lock();
      done_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool done_ = true;
  std::thread thread_;
};

// Never destroyed: the thread outlives every input.
Worker& loopWorker() {
  static Worker* w = new Worker;
  return *w;
}

// Takes the replies that have arrived on `fd` so far, without waiting.
// The loop's send buffer holds every reply of an input (see below), so
// the replies are read here, by the thread that sends, rather than by a
// thread of their own that the scheduler would wake for each of them.
void drain(int fd, std::string* received) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    received->append(buf, static_cast<size_t>(n));
  }
}

// Waits until the peer has read everything sent on `fd` (the send queue of
// a Unix stream socket drains as the receiver reads), or the loop has ended
// (`served`); takes the replies meanwhile.
void waitRead(int fd, const std::atomic<bool>& served, std::string* received) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  for (int spins = 0;; ++spins) {
    drain(fd, received);
    int queued = 0;
    FUZZ_CHECK(::ioctl(fd, SIOCOUTQ, &queued) == 0);
    if (queued == 0 || served) return;
    if (spins < 256) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
      FUZZ_CHECK(std::chrono::steady_clock::now() < until);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // A piece that is not waited for goes out with the one after it, in one
  // send: the bytes on the wire are the same, with fewer system calls.
  std::vector<Piece> pieces;
  bool merge = false;
  for (Piece& p : operations(in)) {
    if (merge && !p.cancel) {
      pieces.back().bytes += p.bytes;
      pieces.back().wait_read = p.wait_read;
    } else {
      pieces.push_back(std::move(p));
    }
    merge = !pieces.back().cancel && !pieces.back().wait_read;
  }

  int fds[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  tavisk::UniqueFd client(fds[0]);
  tavisk::UniqueFd server(fds[1]);
  // A send or a read of the replies that cannot finish within the limit
  // means the loop stopped reading, or never ended.
  timeval tv{static_cast<time_t>(kHangLimit.count()), 0};
  FUZZ_CHECK(::setsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0);
  FUZZ_CHECK(::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0);
  // Room for all the replies of one input (two near the frame limit and
  // small ones), so that the loop never waits for them to be read: 1 MiB
  // where the process may set it, else the system's largest (at least
  // 416 KiB by default). drain() reads them whenever the sender waits.
  const int room = 1 << 20;
  if (::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0) {
    FUZZ_CHECK(::setsockopt(server.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room) == 0);
  }

  tavisk::CancelHandle cancel;
  const tavisk::Context ctx = tavisk::Context::WithCancel(tavisk::Context::Background(), &cancel);

  // The loop; then, as the host does, its end of the connection is closed
  // for writing, and what the peer still sends is drained.
  std::string serve_error;
  std::atomic<bool> served{false};
  Worker& loop = loopWorker();
  loop.Start([&, sfd = server.get()] {
    ipc::FdStream conn(sfd);
    tavisk::Error e = ipc::Serve(ctx, conn, dispatcher());
    serve_error = e.message();
    served = true;
    ::shutdown(sfd, SHUT_WR);
    char buf[4096];
    while (::read(sfd, buf, sizeof buf) > 0) {
    }
  });
  std::string received;

  std::string stream;
  std::optional<size_t> cancel_at;
  bool peer_gone = false;
  for (const Piece& p : pieces) {
    if (p.cancel) {
      waitRead(client.get(), served, &received);
      if (!cancel_at) cancel_at = stream.size();
      cancel.Cancel();
      continue;
    }
    stream += p.bytes;
    for (size_t off = 0; !peer_gone && off < p.bytes.size();) {
      ssize_t n = ::send(client.get(), p.bytes.data() + off, p.bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Only a loop that has ended may refuse bytes.
        FUZZ_CHECK(errno == EPIPE || errno == ECONNRESET);
        const auto until = std::chrono::steady_clock::now() + kHangLimit;
        while (!served) {
          FUZZ_CHECK(std::chrono::steady_clock::now() < until);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        peer_gone = true;
        break;
      }
      off += static_cast<size_t>(n);
    }
    if (p.wait_read && !peer_gone) waitRead(client.get(), served, &received);
  }
  ::shutdown(client.get(), SHUT_WR);
  // The rest of the replies, up to the end the loop's side makes once it
  // has returned.
  for (;;) {
    char buf[65536];
    const ssize_t n = ::read(client.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::fprintf(stderr, "reading the replies: %s\n", std::strerror(errno));
    FUZZ_CHECK(n >= 0);
    if (n == 0) break;
    received.append(buf, static_cast<size_t>(n));
  }

  const bool ended = loop.Wait(kHangLimit);
  if (!ended)
    std::fprintf(stderr, "request loop still running %lld s after the peer closed\n",
                 static_cast<long long>(kHangLimit.count()));
  FUZZ_CHECK(ended);

  Outcome a = model(stream, cancel_at, true);
  bool match = received == a.replies && serve_error == a.error;
  if (!match && cancel_at) {
    Outcome b = model(stream, cancel_at, false);
    match = received == b.replies && serve_error == b.error;
  }
  if (!match) {
    std::fprintf(stderr, "loop error %s, want %s; %zu reply bytes, want %zu\n", serve_error.c_str(), a.error.c_str(),
                 received.size(), a.replies.size());
  }
  FUZZ_CHECK(match);

  // Independently of the model's encoding: each reply frame carries a reply
  // or err envelope without method, app id or version.
  struct StringReader : ipc::Reader {
    std::string_view s;
    Result<size_t> Read(char* buf, size_t len) override {
      size_t n = std::min(len, s.size());
      std::copy_n(s.data(), n, buf);
      s.remove_prefix(n);
      return n;
    }
  } r;
  r.s = received;
  for (;;) {
    auto env = ipc::ReadFrame(r);
    if (!env.ok()) {
      FUZZ_CHECK(tavisk::Is(env.error(), tavisk::ErrEOF) && r.s.empty());
      break;
    }
    FUZZ_CHECK(env->Type == "reply" || env->Type == "err");
    FUZZ_CHECK(env->Method.empty() && env->AppID.empty() && env->ManifestVersion == 0);
    FUZZ_CHECK(env->Type == "reply" ? env->Error.empty() : env->Payload.empty());
  }
  return 0;
}
