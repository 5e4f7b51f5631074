/*
 * Test helpers that run the app binary as a child and watch it. AppProcess spawns the child with
 * stdout and stderr merged into one pipe. Pump collects that output into err_ without blocking,
 * and WaitForStderr and Wait drive Pump until text appears or the child is reaped. Client speaks
 * the IPC framing over a Unix socket, with each read bounded by a deadline. The free functions
 * read /proc to inspect processes and normalize log lines for comparison.
 */
#include "testutil/app_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace tavisk::testkit {

// Makes a world-readable copy of the app binary. path_ stays empty if the chmod fails or the
// copy's size differs from the source.
PublicAppCopy::PublicAppCopy() {
  if (::chmod(dir_.path().c_str(), 0755) != 0) return;
  const std::string copy = dir_.Join("tavisk-app");
  WriteFile(copy, ReadFileOrEmpty(TAVISK_APP_PATH), 0755);
  struct stat want {
  }, got{};
  if (::stat(TAVISK_APP_PATH, &want) != 0 || ::stat(copy.c_str(), &got) != 0 || want.st_size != got.st_size) return;
  path_ = copy;
}

AppProcess::AppProcess(const std::vector<std::string>& args, const std::vector<std::string>& env)
    : AppProcess({}, args, env) {}

// argv is wrapper, binary, args, and argv[0] is the program executed, so a wrapper runs the app.
// If the spawn fails, err_ holds the reason and there is no pipe, so later waits end at once.
AppProcess::AppProcess(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& binary) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(binary.empty() ? std::string(TAVISK_APP_PATH) : binary);
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessSpec spec;
  spec.argv = argv;
  spec.path = argv[0];
  spec.env = env;
  spec.merge_output = true;
  Result<SpawnedChild> s = Spawn(spec);
  if (!s.ok()) {
    err_ = "test harness: " + s.error().message() + "\n";
    return;
  }
  child_ = std::move(s->child);
  err_fd_ = std::move(s->stdout_r);
  ::fcntl(err_fd_.get(), F_SETFL, O_NONBLOCK);
}

long AppProcess::RssKiB() const {
  std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   1234 kB"; stol skips the blanks and stops at " kB". It returns
    // -1 when the process or the line is missing.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double AppProcess::CpuSeconds() const {
  std::optional<ProcStat> st = ReadProcStat(pid());
  if (!st) return -1;
  // User plus system ticks over ticks per second: 250 ticks at 100 per second is 2.5 seconds.
  return static_cast<double>(st->cpu_ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Waits up to timeout_ms for data, then drains. A read of 0 is end of file and drops the pipe; -1
// (empty or error) just returns.
void AppProcess::Pump(int timeout_ms) {
  if (!err_fd_) return;
  pollfd pfd{err_fd_.get(), POLLIN, 0};
  if (::poll(&pfd, 1, timeout_ms) <= 0) return;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(err_fd_.get(), buf, sizeof buf);
    if (n > 0) {
      err_.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) err_fd_.reset();
    return;
  }
}

// Returns false once the pipe has closed or time runs out without the needle in err_.
bool AppProcess::WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (err_.find(needle) == std::string::npos) {
    if (!err_fd_ || std::chrono::steady_clock::now() >= until) return false;
    Pump(50);
  }
  return true;
}

// Reaps without blocking while pumping output, then drains to end of file so err_ is complete.
int AppProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid() <= 0) return -1;
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!child_.Reap(false)) {
    if (std::chrono::steady_clock::now() >= until) return -1;
    Pump(20);
  }
  while (err_fd_) Pump(1000);
  // The status as waitpid writes it: the exit code in the second byte, or
  // the signal in the first.
  if (child_.exited()) return (child_.exit_code() & 0xff) << 8;
  return child_.term_signal() != 0 ? child_.term_signal() : -1;
}

// Only while running, so a reaped pid that may be reused is never signalled.
void AppProcess::Signal(int sig) {
  if (child_.running()) ::kill(child_.pid(), sig);
}

Client::Client(const std::string& socket_path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte is kept for the terminator, so a longer path is cut. fd_ stays empty when connect
  // fails.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) fd_ = std::move(fd);
}

Error Client::Send(const ipc::Envelope& env) {
  ipc::FdStream s(fd_.get());
  return ipc::WriteFrame(s, env);
}

Error Client::SendRaw(const std::string& bytes) {
  ipc::FdStream s(fd_.get());
  return s.Write(bytes);
}

namespace {
// A reader that gives up once the deadline passes.
class DeadlineReader : public ipc::Reader {
 public:
  DeadlineReader(int fd, std::chrono::steady_clock::time_point until) : fd_(fd), until_(until) {}
  // Each pass recomputes the time left. A poll that fails or times out loops back to that check
  // rather than reading.
  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error::New("test client: timed out");
      pollfd pfd{fd_, POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (rc <= 0) continue;
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR) return SysError("read", errno);
    }
  }

 private:
  int fd_;
  std::chrono::steady_clock::time_point until_;
};
}  // namespace

Result<ipc::Envelope> Client::Receive(std::chrono::milliseconds timeout) {
  DeadlineReader r(fd_.get(), std::chrono::steady_clock::now() + timeout);
  return ipc::ReadFrame(r);
}

Result<std::string> Client::ReceiveBody(std::chrono::milliseconds timeout) {
  DeadlineReader r(fd_.get(), std::chrono::steady_clock::now() + timeout);
  unsigned char h[4];
  size_t got = 0;
  while (got < 4) {
    auto n = r.Read(reinterpret_cast<char*>(h) + got, 4 - got);
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrEOF;
    got += *n;
  }
  // The 4-byte header is a big-endian length: bytes 00 00 01 02 give 258. End of file before the
  // header is ErrEOF, and inside the body it is ErrUnexpectedEOF.
  size_t len = (size_t{h[0]} << 24) | (size_t{h[1]} << 16) | (size_t{h[2]} << 8) | h[3];
  std::string body(len, '\0');
  got = 0;
  while (got < len) {
    auto n = r.Read(body.data() + got, len - got);
    if (!n.ok()) return n.error();
    if (*n == 0) return ErrUnexpectedEOF;
    got += *n;
  }
  return body;
}

bool Client::WaitClosed(std::chrono::milliseconds timeout) {
  DeadlineReader r(fd_.get(), std::chrono::steady_clock::now() + timeout);
  char buf[256];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    // Any error but the deadline, such as a reset, counts as closed.
    if (!n.ok()) return n.error().message().find("timed out") == std::string::npos;  // reset counts as closed
    if (*n == 0) return true;
  }
}

std::vector<std::string> LogLines(const std::string& stderr_text, const std::string& prefix) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  static const std::regex duration(R"( duration=\d+ms)");
  std::vector<std::string> out;
  std::istringstream in(stderr_text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(prefix);
    if (at == std::string::npos) continue;
    std::string msg = line.substr(at);
    // The stamp "YYYY/MM/DD hh:mm:ss " is 20 characters, so the prefix must start at column 20.
    // Otherwise the whole line is kept, marked "<bad stamp>".
    if (at != 20 || !std::regex_search(line, stamp)) msg = "<bad stamp> " + line;
    out.push_back(std::regex_replace(msg, duration, " duration=Nms"));
  }
  return out;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  const std::string text = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The command, field 2, is in parentheses and may hold blanks and ")".
  const size_t paren = text.rfind(')');
  if (paren == std::string::npos || paren + 2 >= text.size()) return std::nullopt;
  std::istringstream fields(text.substr(paren + 2));
  ProcStat st;
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 3) st.state = f[0];
    if (i == 4) st.ppid = static_cast<pid_t>(std::stol(f));
    // Fields 14 and 15 are user and system ticks; field 22, the start time, tells a reused pid
    // apart.
    if (i == 14 || i == 15) st.cpu_ticks += std::stol(f);
    if (i == 22) st.start_time = f;
  }
  if (st.start_time.empty()) return std::nullopt;
  return st;
}

std::vector<ProcEntry> Processes() {
  std::vector<ProcEntry> out;
  for (const std::string& name : ListDir("/proc")) {
    char* end;
    const long pid = std::strtol(name.c_str(), &end, 10);
    // Only all-digit entries are processes.
    if (*end != '\0' || pid <= 0) continue;
    std::optional<ProcStat> st = ReadProcStat(static_cast<pid_t>(pid));
    if (!st) continue;  // ended meanwhile
    std::string cmd = ReadFileOrEmpty("/proc/" + name + "/cmdline");
    for (char& c : cmd) c = c == '\0' ? ' ' : c;
    out.push_back({static_cast<pid_t>(pid), *st, cmd});
  }
  return out;
}

bool WaitProcessEnded(pid_t pid, std::chrono::milliseconds timeout) {
  const std::optional<ProcStat> first = ReadProcStat(pid);
  if (!first) return true;
  return PollUntil(
      [&] {
        const std::optional<ProcStat> now = ReadProcStat(pid);
        // Ended when gone, restarted under the same pid, or a zombie or dead.
        return !now || now->start_time != first->start_time || now->state == 'Z' || now->state == 'X';
      },
      timeout);
}

pid_t WaitPidFile(const std::string& path, std::chrono::milliseconds timeout) {
  pid_t pid = -1;
  const bool found = PollUntil(
      [&] {
        std::ifstream in(path);
        // Polls until the file holds a positive number.
        return in >> pid && pid > 0;
      },
      timeout);
  return found ? pid : -1;
}

std::vector<std::string> BaseEnv() {
  std::vector<std::string> env;
  // Only PATH and HOME, each only when set.
  for (const char* name : {"PATH", "HOME"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

}  // namespace tavisk::testkit
