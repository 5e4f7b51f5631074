// mem_probe: the adapter's memory, read from /proc/<pid>/status.
//   1. idle: started without an install manifest, after its "listening on"
//      line and a short pause;
//   2. after --big parallel "tavisk.exec" calls whose backend prints
//      --big-bytes bytes each: once every call has its reply (or its
//      connection was closed: an output record over the frame limit gets no
//      reply) and --settle seconds have passed, VmRSS and VmHWM;
//   3. with --conns idle connections open (once the adapter runs a thread
//      for each), the change in VmRSS and VmSize against step 2, and VmRSS
//      again --settle seconds after they closed;
//   4. in a second adapter, started afresh: --conns connections opened one
//      after another, each making one "tavisk.help" call and then staying
//      open, idle; the change in VmRSS and VmSize against that adapter's
//      idle figure, read --idle-wait seconds after the last reply (the
//      cost of a connection between calls, with whatever its first call
//      left behind).
//
//   mem_probe --app PATH --socket P [--conns 1000] [--big 16]
//             [--big-bytes 4194304] [--settle 1] [--idle-wait 1]
//             [--dump-smaps 1]
//
// The backend is "tavisk" from PATH (bench/run.sh puts trivial_backend
// there). Prints idle_rss_kb=... conns_rss_delta_kb=... conns_vm_delta_kb=...
// after_rss_kb=... hwm_kb=... closed_rss_kb=... called_rss_delta_kb=...
// called_vm_delta_kb=...
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cctype>
#include <thread>

#include "bench/bench_util.h"

extern char** environ;

namespace {

struct Status {
  long rss_kb = 0, vm_kb = 0, hwm_kb = 0, threads = 0;
};

Status ReadStatus(pid_t pid) {
  Status s;
  std::string text = bench::ReadFile("/proc/" + std::to_string(pid) + "/status");
  auto field = [&text](const char* name) -> long {
    size_t at = text.find(std::string("\n") + name + ":");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + std::strlen(name) + 2, nullptr, 10);
  };
  s.rss_kb = field("VmRSS");
  s.vm_kb = field("VmSize");
  s.hwm_kb = field("VmHWM");
  s.threads = field("Threads");
  return s;
}

// The mappings holding the most resident memory, on standard error.
void DumpSmaps(pid_t pid) {
  std::string text = bench::ReadFile("/proc/" + std::to_string(pid) + "/smaps");
  std::vector<std::pair<long, std::string>> rows;
  std::string name;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    if (line.rfind("Rss:", 0) == 0) {
      rows.emplace_back(std::strtol(line.c_str() + 4, nullptr, 10), name);
    } else if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 17) {
      name = line;
    }
  }
  std::sort(rows.rbegin(), rows.rend());
  for (size_t i = 0; i < rows.size() && i < 25; ++i)
    std::fprintf(stderr, "%8ld kB  %s\n", rows[i].first, rows[i].second.c_str());
}

void SleepS(double s) { ::usleep(static_cast<useconds_t>(s * 1e6)); }

// Waits until the adapter runs `want` threads (or `secs` pass).
Status WaitThreads(pid_t pid, long want, bool at_least, double secs) {
  const int64_t until = bench::NowNs() + static_cast<int64_t>(secs * 1e9);
  Status s;
  for (;;) {
    s = ReadStatus(pid);
    if ((at_least && s.threads >= want) || (!at_least && s.threads <= want)) return s;
    if (bench::NowNs() > until) {
      std::fprintf(stderr, "mem_probe: %ld threads, waited for %ld\n", s.threads, want);
      return s;
    }
    SleepS(0.02);
  }
}

// Starts the adapter on `sock` (standard error drained on a thread) and
// returns once it has said "listening on".
pid_t StartAdapter(const std::string& app, const std::string& sock) {
  int pe[2];
  if (::pipe2(pe, O_CLOEXEC) != 0) bench::DieErrno("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  std::vector<std::string> args = {app, "--socket", sock};
  std::vector<char*> av;
  for (auto& s : args) av.push_back(s.data());
  av.push_back(nullptr);
  pid_t pid;
  int rc = ::posix_spawn(&pid, app.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pe[1]);
  if (rc != 0) {
    errno = rc;
    bench::DieErrno("spawn " + app);
  }
  // Wait for the line, then keep draining the log on a thread.
  std::string log;
  char buf[4096];
  while (log.find("listening on") == std::string::npos) {
    ssize_t n = ::read(pe[0], buf, sizeof buf);
    if (n <= 0) bench::Die("mem_probe: the adapter ended before listening:\n" + log);
    log.append(buf, static_cast<size_t>(n));
  }
  std::thread([fd = pe[0]] {
    char b[4096];
    while (::read(fd, b, sizeof b) > 0) {
    }
  }).detach();
  return pid;
}

// Stops the adapter; true when it exited with status 0.
bool StopAdapter(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Writes one request frame; dies when it cannot.
void SendRequest(int fd, const std::string& body) {
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  frame += body;
  if (!bench::WriteAll(fd, frame.data(), frame.size())) bench::DieErrno("write");
}

// Reads one reply frame into *body; false when the connection closed first.
bool ReadReply(int fd, std::string* body) {
  unsigned char h[4];
  if (!bench::ReadFull(fd, reinterpret_cast<char*>(h), 4)) return false;
  const uint32_t m = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
  body->assign(m, '\0');
  return bench::ReadFull(fd, body->data(), m);
}

// One exec call; 1 when a reply frame came, 0 when the connection closed.
int BigCall(const std::string& sock, size_t bytes) {
  int fd = bench::ConnectUnix(sock);
  if (fd < 0) bench::DieErrno("connect");
  SendRequest(fd, "{\"type\":\"req\",\"req_id\":\"big\",\"method\":\"tavisk.exec\",\"payload\":{\"args\":[\"raw\",\"" +
                      std::to_string(bytes) + "\"]}}");
  std::string reply;
  const int got = ReadReply(fd, &reply) ? 1 : 0;
  ::close(fd);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  const std::string app = a.Need("app"), sock = a.Need("socket");
  const int nconns = static_cast<int>(a.Num("conns", 1000));
  const int nbig = static_cast<int>(a.Num("big", 16));
  const size_t big_bytes = static_cast<size_t>(a.Num("big-bytes", 4194304));
  const double settle = a.Num("settle", 1);
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }

  const pid_t pid = StartAdapter(app, sock);
  SleepS(0.3);
  const Status idle = ReadStatus(pid);

  std::vector<std::thread> callers;
  std::vector<int> replies(static_cast<size_t>(nbig));
  for (int i = 0; i < nbig; ++i) {
    callers.emplace_back([&, i] { replies[static_cast<size_t>(i)] = BigCall(sock, big_bytes); });
  }
  for (auto& t : callers) t.join();
  WaitThreads(pid, idle.threads, false, 30);
  SleepS(settle);
  const Status after = ReadStatus(pid);
  std::vector<int> conns;
  for (int i = 0; i < nconns; ++i) {
    int fd = bench::ConnectUnix(sock);
    if (fd < 0) bench::DieErrno("connect");
    conns.push_back(fd);
  }
  WaitThreads(pid, idle.threads + nconns, true, 30);
  SleepS(0.3);
  const Status open = ReadStatus(pid);
  for (int fd : conns) ::close(fd);
  WaitThreads(pid, idle.threads, false, 30);

  SleepS(settle);
  const Status closed = ReadStatus(pid);
  int nreplies = 0;
  for (int r : replies) nreplies += r;

  if (!a.Str("dump-smaps").empty()) {
    std::fprintf(stderr, "after the idle connections closed:\n");
    DumpSmaps(pid);
  }
  const bool stopped = StopAdapter(pid);

  // A second adapter, fresh: connections that made one call, then idle.
  const std::string sock2 = sock + "-called";
  const pid_t pid2 = StartAdapter(app, sock2);
  SleepS(0.3);
  const Status idle2 = ReadStatus(pid2);
  const std::string help = "{\"type\":\"req\",\"req_id\":\"h\",\"method\":\"tavisk.help\"}";
  int help_replies = 0;
  std::string reply;
  conns.clear();
  for (int i = 0; i < nconns; ++i) {
    int fd = bench::ConnectUnix(sock2);
    if (fd < 0) bench::DieErrno("connect");
    conns.push_back(fd);
    SendRequest(fd, help);
    if (ReadReply(fd, &reply) && reply.rfind("{\"type\":\"reply\"", 0) == 0) ++help_replies;
  }
  SleepS(a.Num("idle-wait", 1));
  const Status called = ReadStatus(pid2);
  if (!a.Str("dump-smaps").empty()) {
    std::fprintf(stderr, "with the connections that made one call open:\n");
    DumpSmaps(pid2);
  }
  for (int fd : conns) ::close(fd);
  const bool stopped2 = StopAdapter(pid2);

  std::printf(
      "idle_rss_kb=%ld idle_vm_kb=%ld conns_rss_delta_kb=%ld conns_vm_delta_kb=%ld after_rss_kb=%ld hwm_kb=%ld "
      "closed_rss_kb=%ld big_replies=%d threads_idle=%ld threads_open=%ld called_rss_delta_kb=%ld "
      "called_vm_delta_kb=%ld help_replies=%d threads_called=%ld\n",
      idle.rss_kb, idle.vm_kb, open.rss_kb - after.rss_kb, open.vm_kb - after.vm_kb, after.rss_kb, after.hwm_kb,
      closed.rss_kb, nreplies, idle.threads, open.threads, called.rss_kb - idle2.rss_kb, called.vm_kb - idle2.vm_kb,
      help_replies, called.threads);
  return stopped && stopped2 ? 0 : 1;
}
