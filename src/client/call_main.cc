// tavisk-call: sends request envelopes to the adapter's socket and prints
// the replies. One thread, one connection; every wait is bounded by the
// timeout. See UsageText() in client/options.h for the command line and
// the exit statuses.
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/deadline_stream.h"
#include "client/escape.h"
#include "client/options.h"
#include "client/pretty_json.h"
#include "client/recording_reader.h"
#include "client/reply_check.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/text.h"
#include "ipc/frame.h"

namespace tavisk::client {
namespace {

using Clock = std::chrono::steady_clock;

// Messages often hold what a peer sent (an err reply, a backend's standard
// error); they reach the terminal with their control characters escaped.
void printError(std::string_view message) {
  std::string line = std::string(kProgram) + ": ";
  line += EscapeControls(message);
  line += '\n';
  (void)WriteAll(STDERR_FILENO, line);
}

// Standard output, buffered so that an indented value goes out in large
// writes whatever its size. The first failure is kept and later writes
// are dropped.
class clientOutput {
 public:
  void Append(std::string_view piece) {
    if (err_) return;
    buf_.append(piece);
    if (buf_.size() >= 65536) Flush();
  }
  void Flush() {
    if (!err_ && !buf_.empty()) err_ = WriteAll(STDOUT_FILENO, buf_);
    buf_.clear();
  }
  const Error& err() const { return err_; }

 private:
  std::string buf_;
  Error err_;
};

// Unique per process (the pid and a random number) and per request (a
// counter), so that replies from different runs or requests never match.
class requestIds {
 public:
  requestIds() {
    std::random_device rd;
    char buf[64];
    std::snprintf(buf, sizeof buf, "call-%d-%08x-", static_cast<int>(::getpid()), static_cast<unsigned>(rd()));
    prefix_ = buf;
  }
  std::string Next() { return prefix_ + std::to_string(++count_); }

 private:
  std::string prefix_;
  uint64_t count_ = 0;
};

// Connects within the timeout: a full listen backlog makes a Unix-socket
// connect wait, and SO_SNDTIMEO bounds that wait. The socket is then made
// non-blocking for DeadlineStream.
Result<UniqueFd> connectTo(const std::string& path, std::chrono::nanoseconds timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() > kMaxSocketPathBytes) {
    return Error::New("connect " + path + ": socket path longer than " + std::to_string(kMaxSocketPathBytes) +
                      " bytes");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  UniqueFd fd = TRY(sys::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const auto us = std::max<int64_t>(1, std::chrono::ceil<std::chrono::microseconds>(timeout).count());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  RETURN_IF_ERROR(sys::SetSockOpt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS) {
      return Error::New("connect " + path + ": the socket accepted no connection in time");
    }
    return SysError("connect", path, errno);
  }
  RETURN_IF_ERROR(sys::SetNonBlocking(fd.get()));
  return fd;
}

void printJson(clientOutput& out, std::string_view json, bool pretty) {
  if (pretty) {
    WritePrettyJson(json, [&out](std::string_view piece) { out.Append(piece); });
  } else {
    out.Append(json);
  }
  out.Append("\n");
}

// One request and its reply. Returns the exit status for this request; an
// exit-2 failure has already been reported.
int exchange(const CallOptions& opt, DeadlineStream& conn, const ipc::Envelope& req, clientOutput& out) {
  conn.SetDeadline(Clock::now() + opt.timeout);
  if (Error e = ipc::WriteFrame(conn, req); e) {
    if (Is(e, ErrDeadlineExceeded)) {
      printError("timed out after " + opt.timeout_text + " sending request " + req.ReqID);
    } else {
      printError("send request " + req.ReqID + ": " + e.message());
    }
    return kExitFailure;
  }
  RecordingReader reader(conn);
  auto reply = ipc::ReadFrame(reader);
  if (!reply.ok()) {
    const Error& e = reply.error();
    if (Is(e, ErrDeadlineExceeded)) {
      printError("no reply to request " + req.ReqID + " within " + opt.timeout_text);
    } else if (Is(e, ErrEOF)) {
      // Closed between frames, or right after a header.
      printError("connection closed without a reply to request " + req.ReqID);
    } else {
      printError("bad reply to request " + req.ReqID + ": " + e.message());
    }
    return kExitFailure;
  }
  const ipc::Envelope& env = *reply;
  if (std::string problem = ReplyProblem(env, req.ReqID); !problem.empty()) {
    printError(problem);
    return kExitFailure;
  }
  if (opt.raw) {
    // The body as it travelled: what ReadFrame consumed after the header.
    printJson(out, std::string_view(reader.seen()).substr(ipc::FrameHeaderSize), opt.pretty);
  } else if (env.Type == ipc::kTypeReply && !env.Payload.empty()) {
    // A peer may put any white space between the tokens, a carriage return
    // that hides the start of the line included. What is printed is the
    // compact form the adapter itself writes, so a reply from the adapter
    // prints unchanged.
    std::string compact;
    if (Error e = json::AppendCompact(&compact, env.Payload); e) {
      printError("bad reply to request " + req.ReqID + ": payload: " + e.message());
      return kExitFailure;
    }
    printJson(out, compact, opt.pretty);
  }
  if (env.Type == ipc::kTypeErr) {
    // Keep the order of the two streams readable when both go to a terminal.
    out.Flush();
    printError(env.Error.empty() ? std::string("err reply without an error message") : env.Error);
    return kExitErrReply;
  }
  return kExitOk;
}

int callMain(const CallOptions& opt) {
  const Clock::time_point start = Clock::now();
  ipc::Envelope req;
  req.Type = ipc::kTypeRequest;
  req.Method = opt.method;
  if (opt.has_payload) {
    std::string text = opt.payload;
    if (text == "-") {
      auto in = ReadPayload(STDIN_FILENO, start + opt.timeout);
      if (!in.ok()) {
        if (Is(in.error(), ErrDeadlineExceeded)) {
          printError("timed out after " + opt.timeout_text + " reading the payload from standard input");
        } else {
          printError("read payload from standard input: " + in.error().message());
        }
        return kExitFailure;
      }
      text = std::move(*in);
    }
    // Refused here, before the socket is even opened.
    if (auto v = json::ParseOne(text); !v.ok()) {
      printError("invalid JSON payload: " + v.error().message());
      return kExitFailure;
    }
    req.Payload = std::move(text);
  }
  requestIds ids;
  req.ReqID = ids.Next();
  if (auto body = ipc::MarshalEnvelope(req); !body.ok() || body->size() > ipc::MaxFrameSize) {
    printError(body.ok() ? "the request exceeds the frame limit of " + std::to_string(ipc::MaxFrameSize) + " bytes"
                         : "encode request: " + body.error().message());
    return kExitFailure;
  }

  auto fd = connectTo(opt.socket, opt.timeout);
  if (!fd.ok()) {
    printError(fd.error().message());
    return kExitFailure;
  }
  DeadlineStream conn(fd->get());
  clientOutput out;
  int worst = kExitOk;
  for (int64_t i = 0; i < opt.repeat; ++i) {
    if (i > 0) req.ReqID = ids.Next();
    const int status = exchange(opt, conn, req, out);
    worst = std::max(worst, status);
    if (status == kExitFailure) break;
  }
  out.Flush();
  if (out.err()) {
    printError("standard output: " + out.err().message());
    return kExitFailure;
  }
  return worst;
}

int clientMain(int argc, char** argv) {
  // A peer or a reader of our output that goes away must give an error,
  // not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto opt = ParseCallArgs(args);
  if (!opt.ok()) {
    printError(opt.error().message() + " (see tavisk-call --help)");
    return kExitFailure;
  }
  if (opt->help) {
    if (Error e = WriteAll(STDOUT_FILENO, UsageText()); e) {
      printError("standard output: " + e.message());
      return kExitFailure;
    }
    return kExitOk;
  }
  return callMain(*opt);
}

}  // namespace
}  // namespace tavisk::client

int main(int argc, char** argv) { return tavisk::client::clientMain(argc, argv); }
