/*
 * Runs the real tavisk-call as a child through Run and plays the server side of its socket.
 * FakePeer binds a listening Unix socket and creates a stop pipe, then serves exactly one accepted
 * connection on its own thread by handing a PeerConn to the test's script. Every peer wait polls
 * its own descriptor together with the stop pipe's read end under a 30-second bound, so Stop() can
 * wake all of them with one byte and then join.
 */
#include "testutil/client_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavisk::testkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeerWait = std::chrono::seconds(30);

// Only variables set in the test process are passed on; the sanitizer options go along so an
// instrumented client runs with the test's settings.
std::vector<std::string> callEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// Rounds up so that a remainder under a millisecond still waits: 0.3 ms left gives 1, not the 0
// that would make poll return at once; a deadline already passed gives 0.
int msLeft(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The peer side's reader: waits for data on the connection, the stop pipe
// or the 30-second bound, whichever comes first.
class PeerReader : public ipc::Reader {
 public:
  // The deadline is fixed at construction, so the 30 seconds bound one whole frame however many
  // Read calls ReadFrame makes.
  PeerReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd), until_(Clock::now() + kPeerWait) {}
  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      pollfd pfds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      int rc = ::poll(pfds, 2, msLeft(until_));
      if (rc < 0 && errno == EINTR) continue;
      if (rc <= 0) return Error::New("peer: timed out");
      if (pfds[1].revents != 0) return Error::New("peer: stopped");
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SysError("read", errno);
    }
  }

 private:
  int fd_;
  int stop_fd_;
  Clock::time_point until_;
};

}  // namespace

RunResult RunCall(const std::vector<std::string>& args, const std::string* stdin_data,
                  std::chrono::milliseconds limit) {
  std::vector<std::string> argv{TAVISK_CALL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions opt;
  opt.env = callEnv();
  if (stdin_data != nullptr) opt.stdin_data = *stdin_data;
  opt.limit = limit;
  return Run(argv, opt);
}

// True only when the connection has input or a hangup and stop has not been signalled; a retry
// after EINTR keeps the original deadline.
bool PeerConn::waitReadable() {
  const auto until = Clock::now() + kPeerWait;
  for (;;) {
    pollfd pfds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int rc = ::poll(pfds, 2, msLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0 && pfds[1].revents == 0;
  }
}

Result<ipc::Envelope> PeerConn::ReadRequest() {
  PeerReader r(fd_, stop_fd_);
  return ipc::ReadFrame(r);
}

Error PeerConn::SendRaw(const std::string& bytes) {
  ipc::FdStream s(fd_);
  return s.Write(bytes);
}

Error PeerConn::SendBody(const std::string& body) { return SendRaw(FrameBytes(body)); }

Error PeerConn::Reply(const std::string& req_id, const std::string& payload) {
  ipc::Envelope env;
  env.Type = ipc::kTypeReply;
  env.ReqID = req_id;
  env.Payload = payload;
  ipc::FdStream s(fd_);
  return ipc::WriteFrame(s, env);
}

Error PeerConn::ReplyErr(const std::string& req_id, const std::string& error) {
  ipc::Envelope env;
  env.Type = ipc::kTypeErr;
  env.ReqID = req_id;
  env.Error = error;
  ipc::FdStream s(fd_);
  return ipc::WriteFrame(s, env);
}

void PeerConn::WaitClosed() {
  char buf[4096];
  while (waitReadable()) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return;
  }
}

FakePeer::FakePeer(std::string path, Script script) : path_(std::move(path)), script_(std::move(script)) {
  int p[2];
  // On any failure the constructor returns with no socket and no thread; listening() is then
  // false.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  stop_rd_.reset(p[0]);
  stop_wr_.reset(p[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zero-filled sun_path must keep a terminating NUL, so a path as long as the field is
  // refused.
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // Non-blocking, so the draining accept4 in Stop() fails on an empty queue instead of waiting.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 16) != 0) {
    return;
  }
  listen_fd_ = std::move(fd);
  thread_ = std::thread([this] { serve(); });
}

FakePeer::~FakePeer() {
  Stop();
  ::unlink(path_.c_str());
}

void FakePeer::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (stop_wr_) {
    // The byte is never read back, so the pipe stays readable and wakes every later poll on it, in
    // serve, PeerReader and waitReadable alike.
    [[maybe_unused]] ssize_t n = ::write(stop_wr_.get(), "x", 1);
  }
  if (thread_.joinable()) thread_.join();
  // A client that connected but was never accepted is still in the queue.
  while (listen_fd_) {
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) break;
    ::close(fd);
    ++connections_;
  }
}

void FakePeer::serve() {
  const auto until = Clock::now() + kPeerWait;
  for (;;) {
    pollfd pfds[2] = {{listen_fd_.get(), POLLIN, 0}, {stop_rd_.get(), POLLIN, 0}};
    int rc = ::poll(pfds, 2, msLeft(until));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || pfds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    UniqueFd conn_fd(fd);
    ++connections_;
    PeerConn conn(conn_fd.get(), stop_rd_.get());
    // The script records into seen_, which the test reads only after Stop() joins this thread;
    // conn_fd closes the connection when serve returns.
    script_(conn, &seen_);
    return;  // one connection per peer; closing it is part of the script
  }
}

}  // namespace tavisk::testkit
