#include "backend/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/fd.h"
#include "common/text.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace tavisk {

size_t capBuffer::Write(std::string_view p) {
  const int64_t room = limit_ - static_cast<int64_t>(buf_.size());
  if (room > 0 && static_cast<int64_t>(p.size()) <= room) {
    buf_.append(p);
  } else if (room > 0) {
    buf_.append(p.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
  } else if (!p.empty()) {
    truncated_ = true;
  }
  return p.size();
}

namespace {

// One read per wake-up; 64 KiB is the default pipe capacity, so a full pipe
// drains in one call.
constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd (kernels before 5.3) the child is polled for at this
// interval.
constexpr int kNoPidfdPollMs = 10;

// Moves a child-side descriptor above 2, so that the dup2 actions onto 0-2
// cannot overwrite one another when the adapter runs with a standard
// stream closed.
Error liftAboveStdio(UniqueFd* fd) {
  if (fd->get() > 2) return Error();
  int moved = ::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return SysError("fcntl F_DUPFD_CLOEXEC", errno);
  fd->reset(moved);
  return Error();
}

Error makePipe(UniqueFd* read_end, UniqueFd* write_end) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe2", errno);
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return Error();
}

Error setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl O_NONBLOCK", errno);
  return Error();
}

// RAII for the spawn attribute objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

// Records how the child ended from a waitid result.
void recordStatus(const siginfo_t& info, ProcessOutcome* out) {
  if (info.si_code == CLD_EXITED) {
    out->exited = true;
    out->exit_code = info.si_status;
  } else {
    out->exited = false;
    out->term_signal = info.si_status;
  }
}

// Reaps the child; `block` waits for it. True once it has been reaped.
bool reap(pid_t pid, bool block, ProcessOutcome* out) {
  for (;;) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc < 0) {
      if (errno == EINTR) continue;
      // ECHILD: nothing left to reap (cannot happen for our own child
      // unless SIGCHLD is ignored, which the adapter never does).
      return true;
    }
    if (info.si_pid == 0) return false;  // WNOHANG, still running
    recordStatus(info, out);
    return true;
  }
}

}  // namespace

ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec) {
  ProcessOutcome out;
  out.out = capBuffer(spec.capture_limit);
  out.err = capBuffer(spec.capture_limit);

  if (Error e = ctx.Err()) {
    out.start_error = e;
    return out;
  }

  // A NUL byte cannot travel in an argument or an environment entry: the
  // program would see the text cut short there, a different argument than
  // the caller sent. Refuse to start instead.
  for (const auto& a : spec.argv) {
    if (a.find('\0') != std::string::npos) {
      out.start_error = Error::New("argument " + Quote(a) + " contains a NUL byte");
      return out;
    }
  }
  for (const auto& e : spec.env) {
    if (e.find('\0') != std::string::npos) {
      out.start_error = Error::New("environment entry " + Quote(e) + " contains a NUL byte");
      return out;
    }
  }

  // argv and envp first: they point into `spec`, which outlives the call.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd in_w, in_r, out_r, out_w, err_r, err_w;
  Error perr;
  if (spec.has_stdin) {
    if ((perr = makePipe(&in_r, &in_w)) || (perr = liftAboveStdio(&in_r))) {
      out.start_error = perr;
      return out;
    }
  }
  if ((perr = makePipe(&out_r, &out_w)) || (perr = liftAboveStdio(&out_w))) {
    out.start_error = perr;
    return out;
  }
  if (!spec.merge_output) {
    if ((perr = makePipe(&err_r, &err_w)) || (perr = liftAboveStdio(&err_w))) {
      out.start_error = perr;
      return out;
    }
  }

  SpawnSetup setup;
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) {
    out.start_error = SysError("posix_spawn_file_actions_init", rc);
    return out;
  }
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) {
    out.start_error = SysError("posix_spawnattr_init", rc);
    return out;
  }
  setup.attr_ok = true;

  if (spec.has_stdin) {
    rc = posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  } else {
    rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, spec.merge_output ? out_w.get() : err_w.get(), 2);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (rc != 0) {
    out.start_error = SysError("posix_spawn_file_actions", rc);
    return out;
  }

  // Default dispositions and an empty mask: the adapter ignores SIGPIPE and
  // blocks SIGINT/SIGTERM, and neither may reach the backend.
  sigset_t empty, all;
  sigemptyset(&empty);
  // Every bit, not sigfillset: glibc leaves its two internal signals (32
  // and 33) out of a filled set, and posix_spawn then sets them to SIG_IGN
  // in the child, which survives exec. With the bits set they get SIG_DFL,
  // as in a process started afresh.
  std::memset(&all, 0xff, sizeof all);
  rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) {
    out.start_error = SysError("posix_spawnattr", rc);
    return out;
  }

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, spec.path.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc != 0) {
    out.start_error = SysError("posix_spawn", spec.path, rc);
    return out;
  }

  // The child holds its ends now; ours go at once, so end of file on the
  // output pipes means every writer is gone.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  UniqueFd pidfd(::pidfd_open(pid, 0));
  bool child_done = false;

  auto sendKill = [&]() {
    if (child_done) return;
    if (pidfd.valid()) {
      ::pidfd_send_signal(pidfd.get(), SIGKILL, nullptr, 0);
    } else {
      // Not yet reaped, so the pid still names our child.
      ::kill(pid, SIGKILL);
    }
  };

  // Parent ends non-blocking; a failure here is not fatal to the run (a
  // blocking read after POLLIN still returns), so it is ignored for the
  // output pipes. The stdin pipe must not block the loop.
  (void)setNonBlocking(out_r.get());
  if (err_r.valid()) (void)setNonBlocking(err_r.get());
  size_t stdin_off = 0;
  if (in_w.valid()) {
    if (spec.stdin_data.empty() || setNonBlocking(in_w.get())) in_w.reset();
  }

  std::vector<int> ctx_fds;
  ctx.PollFds(&ctx_fds);
  bool ctx_watch = true;
  std::optional<Clock::time_point> grace_end;
  auto startGrace = [&]() {
    if (!grace_end) grace_end = Clock::now() + spec.grace;
  };

  std::vector<pollfd> pfds;
  char chunk[kReadChunk];

  for (;;) {
    if (!child_done && reap(pid, false, &out)) {
      // Cheap when a pidfd said so; the only way without one.
      child_done = true;
      startGrace();
    }
    if (ctx_watch) {
      if (Error e = ctx.Err()) {
        ctx_watch = false;
        if (!child_done) {
          sendKill();
          out.kill_sent = true;
          out.ctx_err = e;
        }
        startGrace();
      }
    }
    if (child_done && !out_r.valid() && !err_r.valid()) break;

    if (grace_end && Clock::now() >= *grace_end) {
      if (!child_done) sendKill();
      if (out_r.valid() || err_r.valid() || !child_done) out.grace_overrun = true;
      out_r.reset();
      err_r.reset();
      in_w.reset();
      if (!child_done) {
        // SIGKILL cannot be caught, so this wait is short.
        reap(pid, true, &out);
        child_done = true;
      }
      break;
    }

    pfds.clear();
    int pid_idx = -1, out_idx = -1, err_idx = -1, in_idx = -1;
    if (!child_done && pidfd.valid()) {
      pid_idx = static_cast<int>(pfds.size());
      pfds.push_back({pidfd.get(), POLLIN, 0});
    }
    if (out_r.valid()) {
      out_idx = static_cast<int>(pfds.size());
      pfds.push_back({out_r.get(), POLLIN, 0});
    }
    if (err_r.valid()) {
      err_idx = static_cast<int>(pfds.size());
      pfds.push_back({err_r.get(), POLLIN, 0});
    }
    if (in_w.valid()) {
      in_idx = static_cast<int>(pfds.size());
      pfds.push_back({in_w.get(), POLLOUT, 0});
    }
    if (ctx_watch) {
      for (int fd : ctx_fds) pfds.push_back({fd, POLLIN, 0});
    }

    int timeout = -1;
    auto nearer = [&timeout](int ms) {
      if (ms >= 0 && (timeout < 0 || ms < timeout)) timeout = ms;
    };
    if (ctx_watch) nearer(ctx.PollTimeoutMs());
    if (grace_end) {
      auto left = *grace_end - Clock::now();
      auto ms = left <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
      nearer(static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
    }
    if (!child_done && !pidfd.valid()) nearer(kNoPidfdPollMs);

    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // EFAULT/EINVAL/ENOMEM: nothing sensible to wait on; end the run the
      // way the grace bound would.
      grace_end = Clock::now();
      continue;
    }
    if (n == 0) continue;

    if (pid_idx >= 0 && pfds[pid_idx].revents != 0) {
      if (reap(pid, false, &out)) {
        child_done = true;
        startGrace();
      }
    }
    auto drain = [&](int idx, UniqueFd* fd, capBuffer* buf) {
      if (idx < 0 || pfds[idx].revents == 0) return;
      ssize_t r = ::read(fd->get(), chunk, sizeof chunk);
      if (r > 0) {
        buf->Write(std::string_view(chunk, static_cast<size_t>(r)));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    };
    drain(out_idx, &out_r, &out.out);
    drain(err_idx, &err_r, &out.err);
    if (in_idx >= 0 && pfds[in_idx].revents != 0) {
      std::string_view rest = std::string_view(spec.stdin_data).substr(stdin_off);
      ssize_t w = ::write(in_w.get(), rest.data(), rest.size());
      if (w > 0) {
        stdin_off += static_cast<size_t>(w);
        if (stdin_off == spec.stdin_data.size()) in_w.reset();
      } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
        // EPIPE: the child closed its end; stop feeding without error.
        in_w.reset();
      }
    }
  }
  return out;
}

Result<std::string> LookPath(std::string_view file, std::string_view path_env) {
  if (file.find('/') != std::string_view::npos) return std::string(file);
  std::string_view rest = path_env;
  bool more = !path_env.empty();
  while (more) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (colon == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(colon + 1);
    }
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += file;
    struct stat st;
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (dir.empty() || dir[0] != '/') {
      return Error::New(Quote(file) + " resolves to " + candidate + ", relative to the current directory; not run");
    }
    return candidate;
  }
  return Error::New("executable " + Quote(file) + " not found in PATH");
}

std::string PathEnv() {
  const char* p = ::getenv("PATH");
  return p ? std::string(p) : std::string();
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

}  // namespace tavisk
