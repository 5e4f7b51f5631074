// startup_timer: times a command from just before its start until a line
// containing TEXT appears on its standard error (then sends it SIGTERM and
// reaps it), or, with --exit, until it exits. The child's peak resident
// memory comes from wait4's rusage.
//
//   startup_timer [--line TEXT | --exit 1] [--timeout S] -- CMD ARGS...
//
// Prints us=... maxrss_kb=... status=...; exits 1 when the line never came,
// the command failed, or (with --line) it did not exit 0 on SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "bench/bench_util.h"

extern char** environ;

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  const std::vector<std::string>& cmd = a.rest();
  if (cmd.empty()) bench::Die("usage: startup_timer [--line TEXT | --exit 1] -- CMD ARGS...");
  const bool until_exit = !a.Str("exit").empty();
  const std::string line = a.Str("line", "listening on");
  const int64_t timeout_ns = static_cast<int64_t>(a.Num("timeout", 300) * 1e9);

  std::vector<char*> argv2;
  for (const auto& s : cmd) argv2.push_back(const_cast<char*>(s.c_str()));
  argv2.push_back(nullptr);
  int pe[2];
  if (::pipe2(pe, O_CLOEXEC) != 0) bench::DieErrno("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pe[1], 2);
  pid_t pid;
  const int64_t t0 = bench::NowNs();
  int rc = ::posix_spawnp(&pid, cmd[0].c_str(), &fa, nullptr, argv2.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pe[1]);
  if (rc != 0) {
    errno = rc;
    bench::DieErrno("spawn " + cmd[0]);
  }
  std::string text;
  int64_t t_line = -1;
  char buf[4096];
  bool eof = false;
  while (!eof) {
    const int64_t left = t0 + timeout_ns - bench::NowNs();
    if (left <= 0) break;
    pollfd p{pe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left / 1000000 + 1)) <= 0) continue;
    ssize_t n = ::read(pe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof = true;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
    if (!until_exit && text.find(line) != std::string::npos) {
      t_line = bench::NowNs();
      break;
    }
  }
  if (!until_exit && t_line >= 0) ::kill(pid, SIGTERM);
  if (!until_exit && t_line < 0) ::kill(pid, SIGKILL);  // no line: give up
  // Keep draining so a chatty child cannot block on its pipe.
  while (!eof) {
    ssize_t n = ::read(pe[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() < 65536) text.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  const int64_t t_end = until_exit ? bench::NowNs() : t_line;
  const bool ok = until_exit ? (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                             : (t_line >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (!ok)
    std::fprintf(stderr, "startup_timer: %s failed (status %d); its output:\n%s\n", cmd[0].c_str(), status,
                 text.c_str());
  std::printf("us=%.1f maxrss_kb=%ld status=%d\n", ok ? static_cast<double>(t_end - t0) / 1000.0 : -1.0, ru.ru_maxrss,
              status);
  return ok ? 0 : 1;
}
