// spawner: the limit for the forwarding methods. W worker threads each start
// the backend again and again, the bare way the adapter's runner does it:
// posix_spawn with standard input on /dev/null (what the adapter gives a
// call without stdin), standard output and error on two pipes, the same
// default signal dispositions, empty mask and closed descriptors, a pidfd;
// one poll loop drains both pipes to end of file, then waitid reaps the
// child. No socket, no frames, no JSON: only the process work. With
// --check-json 1 it also does what the runner must do to pass the output
// on: trim it (a plain byte loop over ASCII white space, the library's
// trimming only when a non-ASCII byte stands at an end) and test that what
// is left is one JSON value; a run whose output fails that test is bad.
//
//   spawner --backend PATH --workers W --seconds S [--warmup W] [--arg A]...
//           [--expect-file F] [--check-json 1]
//
// argv[0] is "tavisk", then the --arg values. The backend gets the same
// reduced environment as from the adapter. With --expect-file every run's
// standard output must equal that file's bytes (trailing white space
// aside). Prints rps=... p50_us=... p90_us=... p99_us=... reqs=... bad=...
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "bench/bench_util.h"
#include "common/json.h"
#include "common/text.h"

extern "C" {
#include <sys/pidfd.h>
}

namespace {

struct Job {
  std::string path;
  std::vector<std::string> argv, env;
  std::string expected;
  bool check = false;
  bool check_json = false;
  int64_t stats_from = 0, stats_to = 0;
};

struct Totals {
  std::vector<double> lat_us;
  uint64_t runs = 0, bad = 0;
};

bool AsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view BareTrim(std::string_view s) {
  while (!s.empty() && AsciiSpace(s.back())) s.remove_suffix(1);
  while (!s.empty() && AsciiSpace(s.front())) s.remove_prefix(1);
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    return tavisk::TrimSpace(s);
  }
  return s;
}

// One start-drain-reap; false when the output was not the expected one.
bool RunOnce(const Job& j, std::string* out) {
  std::vector<char*> argv, envp;
  for (const auto& s : j.argv) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  for (const auto& s : j.env) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);
  int po[2], pe[2];
  if (::pipe2(po, O_CLOEXEC) != 0 || ::pipe2(pe, O_CLOEXEC) != 0) bench::DieErrno("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&at);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, po[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  std::memset(&all, 0xff, sizeof all);
  posix_spawnattr_setsigmask(&at, &empty);
  posix_spawnattr_setsigdefault(&at, &all);
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid;
  int rc = ::posix_spawn(&pid, j.path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  ::close(po[1]);
  ::close(pe[1]);
  if (rc != 0) {
    errno = rc;
    bench::DieErrno("posix_spawn " + j.path);
  }
  int pidfd = ::pidfd_open(pid, 0);
  ::fcntl(po[0], F_SETFL, O_NONBLOCK);
  ::fcntl(pe[0], F_SETFL, O_NONBLOCK);
  out->clear();
  std::string err;
  char chunk[64 * 1024];
  bool child_done = false;
  int fds[2] = {po[0], pe[0]};
  while (!child_done || fds[0] >= 0 || fds[1] >= 0) {
    pollfd p[3];
    int np = 0, idx[3] = {-1, -1, -1};
    if (!child_done) {
      p[np] = {pidfd, POLLIN, 0};
      idx[np++] = 2;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k] >= 0) {
        p[np] = {fds[k], POLLIN, 0};
        idx[np++] = k;
      }
    }
    if (::poll(p, static_cast<nfds_t>(np), -1) < 0) continue;
    for (int i = 0; i < np; ++i) {
      if (p[i].revents == 0) continue;
      if (idx[i] == 2) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
          child_done = true;
        }
        continue;
      }
      const int k = idx[i];
      ssize_t r = ::read(fds[k], chunk, sizeof chunk);
      if (r > 0) {
        (k == 0 ? *out : err).append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[k]);
        fds[k] = -1;
      }
    }
  }
  ::close(pidfd);
  std::string_view o = *out;
  if (j.check_json) {
    o = BareTrim(o);
    if (!tavisk::json::ParseOne(o).ok()) return false;
  }
  if (!j.check) return true;
  while (!o.empty() && (o.back() == '\n' || o.back() == ' ')) o.remove_suffix(1);
  return o == j.expected;
}

void Worker(const Job& j, Totals* t) {
  std::string out;
  for (;;) {
    const int64_t start = bench::NowNs();
    if (start >= j.stats_to) break;
    bool ok = RunOnce(j, &out);
    const int64_t done = bench::NowNs();
    ++t->runs;
    if (!ok) ++t->bad;
    if (done >= j.stats_from && done < j.stats_to) t->lat_us.push_back(static_cast<double>(done - start) / 1000.0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  Job j;
  j.path = a.Need("backend");
  j.argv.push_back("tavisk");
  for (const auto& s : a.All("arg")) j.argv.push_back(s);
  j.env = bench::BackendEnv();
  if (!a.Str("expect-file").empty()) {
    j.check = true;
    j.expected = bench::ReadFile(a.Str("expect-file"));
  }
  j.check_json = a.Num("check-json", 0) != 0;
  const int workers = static_cast<int>(a.Num("workers", 1));
  const double seconds = a.Num("seconds", 2), warmup = a.Num("warmup", 0.3);
  j.stats_from = bench::NowNs() + static_cast<int64_t>(warmup * 1e9);
  j.stats_to = j.stats_from + static_cast<int64_t>(seconds * 1e9);
  std::vector<Totals> totals(static_cast<size_t>(workers));
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(Worker, std::cref(j), &totals[w]);
  for (auto& th : threads) th.join();
  Totals all;
  for (auto& t : totals) {
    all.lat_us.insert(all.lat_us.end(), t.lat_us.begin(), t.lat_us.end());
    all.runs += t.runs;
    all.bad += t.bad;
  }
  std::printf("rps=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f reqs=%llu bad=%llu misordered=0 lost=0\n",
              static_cast<double>(all.lat_us.size()) / seconds, bench::Quantile(all.lat_us, 0.50),
              bench::Quantile(all.lat_us, 0.90), bench::Quantile(all.lat_us, 0.99),
              static_cast<unsigned long long>(all.runs), static_cast<unsigned long long>(all.bad));
  return all.bad ? 1 : 0;
}
