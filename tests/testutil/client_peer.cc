#include "testutil/client_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "testutil/kit.h"

namespace tavisk::testkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPeerWait = std::chrono::seconds(30);

std::vector<std::string> callEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

int msLeft(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left);
}

// The peer side's reader: waits for data on the connection, the stop pipe
// or the 30-second bound, whichever comes first.
class PeerReader : public ipc::Reader {
 public:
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

CallResult RunCall(const std::vector<std::string>& args, const std::string* stdin_data,
                   std::chrono::milliseconds limit) {
  CallResult res;
  int out_p[2], err_p[2], in_p[2] = {-1, -1};
  if (::pipe2(out_p, O_CLOEXEC) != 0) return res;
  UniqueFd out_rd(out_p[0]), out_wr(out_p[1]);
  if (::pipe2(err_p, O_CLOEXEC) != 0) return res;
  UniqueFd err_rd(err_p[0]), err_wr(err_p[1]);
  UniqueFd in_rd, in_wr;
  if (stdin_data != nullptr) {
    if (::pipe2(in_p, O_CLOEXEC) != 0) return res;
    in_rd.reset(in_p[0]);
    in_wr.reset(in_p[1]);
  }

  std::vector<std::string> argv_s{TAVISK_CALL_PATH};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = callEnv();
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_rd) {
    posix_spawn_file_actions_adddup2(&fa, in_rd.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out_wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, err_wr.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, TAVISK_CALL_PATH, &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  in_rd.reset();
  out_wr.reset();
  err_wr.reset();
  if (rc != 0) return res;

  // Feed standard input and drain both outputs together, so that a child
  // that writes before it reads cannot deadlock with the test.
  const auto until = Clock::now() + limit;
  size_t in_off = 0;
  if (in_wr) ::fcntl(in_wr.get(), F_SETFL, O_NONBLOCK);
  bool timed_out = false;
  while (out_rd || err_rd || in_wr) {
    std::vector<pollfd> pfds;
    if (out_rd) pfds.push_back({out_rd.get(), POLLIN, 0});
    if (err_rd) pfds.push_back({err_rd.get(), POLLIN, 0});
    if (in_wr) pfds.push_back({in_wr.get(), POLLOUT, 0});
    const int n = ::poll(pfds.data(), pfds.size(), msLeft(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = true;
      break;
    }
    for (const pollfd& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == in_wr.get()) {
        ssize_t w = ::write(p.fd, stdin_data->data() + in_off, stdin_data->size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // A child that stops reading closes the pipe: stop feeding.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == stdin_data->size()) in_wr.reset();
        continue;
      }
      char buf[65536];
      ssize_t r = ::read(p.fd, buf, sizeof buf);
      std::string& dst = p.fd == out_rd.get() ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (p.fd == out_rd.get() ? out_rd : err_rd).reset();
      }
    }
  }
  if (timed_out) ::kill(pid, SIGKILL);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return CallResult{-1, res.out, res.err};
  if (WIFEXITED(st)) res.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) res.status = 128 + WTERMSIG(st);
  return res;
}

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
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  stop_rd_.reset(p[0]);
  stop_wr_.reset(p[1]);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.size() >= sizeof addr.sun_path) return;
  std::memcpy(addr.sun_path, path_.data(), path_.size());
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
    script_(conn, &seen_);
    return;  // one connection per peer; closing it is part of the script
  }
}

}  // namespace tavisk::testkit
