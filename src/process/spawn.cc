#include "process/spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/text.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

namespace tavisk {

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      reaped_(o.reaped_),
      exited_(o.exited_),
      exit_code_(o.exit_code_),
      term_signal_(o.term_signal_),
      wait_error_(std::move(o.wait_error_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    abandon();
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    reaped_ = o.reaped_;
    exited_ = o.exited_;
    exit_code_ = o.exit_code_;
    term_signal_ = o.term_signal_;
    wait_error_ = std::move(o.wait_error_);
  }
  return *this;
}

void Child::abandon() {
  if (!running()) return;
  Kill();
  Reap(true);
}

void Child::Kill() {
  if (!running()) return;
  if (pidfd_.valid()) {
    ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    // Not yet reaped, so the pid still names our child.
    ::kill(pid_, SIGKILL);
  }
}

namespace {

// waitid with EINTR retried; 0 or the errno of the failure.
int waitFor(idtype_t type, id_t id, bool block, siginfo_t* info) {
  for (;;) {
    std::memset(info, 0, sizeof *info);
    if (::waitid(type, id, info, WEXITED | (block ? 0 : WNOHANG)) == 0) return 0;
    const int err = errno;
    if (err != EINTR) return err;
  }
}

}  // namespace

bool Child::Reap(bool block) {
  if (!running()) return true;
  siginfo_t info;
  const int err = waitFor(P_PID, static_cast<id_t>(pid_), block, &info);
  if (err != 0) {
    // Not an exit status: the wait failed (ECHILD when someone else reaped
    // the child). The child is killed and waited for by its pidfd, so that
    // it neither runs on nor stays a zombie. Without a pidfd, or when that
    // wait fails too, nothing is left that surely names the child (its pid
    // may be free again): it counts as reaped, so that no caller waits for
    // ever, and its end stays unknown.
    wait_error_ = SysError("waitid", err);
    reaped_ = true;
    if (!pidfd_.valid()) return true;
    ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    if (waitFor(P_PIDFD, static_cast<id_t>(pidfd_.get()), true, &info) != 0) return true;
  } else if (info.si_pid == 0) {
    return false;  // WNOHANG, still running
  }
  reaped_ = true;
  exited_ = info.si_code == CLD_EXITED;
  if (exited_) {
    exit_code_ = info.si_status;
  } else {
    term_signal_ = info.si_status;
  }
  return true;
}

namespace {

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

// A pipe whose child-side end (`child_reads`: the read end) is above 2.
Error makePipe(UniqueFd* read_end, UniqueFd* write_end, bool child_reads) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return SysError("pipe2", errno);
  read_end->reset(p[0]);
  write_end->reset(p[1]);
  return liftAboveStdio(child_reads ? read_end : write_end);
}

Error setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return SysError("fcntl O_NONBLOCK", errno);
  return Error();
}

Error refuseNul(const ProcessSpec& spec) {
  // A NUL byte cannot travel in an argument or an environment entry: the
  // program would see the text cut short there, a different argument than
  // the caller sent. Refuse to start instead.
  for (const auto& a : spec.argv) {
    if (a.find('\0') != std::string::npos) return Error::New("argument " + Quote(a) + " contains a NUL byte");
  }
  for (const auto& e : spec.env) {
    if (e.find('\0') != std::string::npos) {
      return Error::New("environment entry " + Quote(e) + " contains a NUL byte");
    }
  }
  return Error();
}

// The posix_spawn attribute objects, destroyed on every way out.
class spawnSetup {
 public:
  spawnSetup() = default;
  spawnSetup(const spawnSetup&) = delete;
  spawnSetup& operator=(const spawnSetup&) = delete;
  ~spawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }

  // Standard input from `in` (or /dev/null when -1), output and error onto
  // `out` and `err`, nothing else inherited, default signal state.
  Error Init(int in, int out, int err) {
    int rc = posix_spawn_file_actions_init(&actions_);
    if (rc != 0) return SysError("posix_spawn_file_actions_init", rc);
    actions_ok_ = true;
    rc = posix_spawnattr_init(&attr_);
    if (rc != 0) return SysError("posix_spawnattr_init", rc);
    attr_ok_ = true;

    if (in >= 0) {
      rc = posix_spawn_file_actions_adddup2(&actions_, in, 0);
    } else {
      rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    }
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, out, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, err, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc != 0) return SysError("posix_spawn_file_actions", rc);

    // Default dispositions and an empty mask: the adapter ignores SIGPIPE
    // and blocks SIGINT/SIGTERM, and neither may reach the child.
    sigset_t empty, all;
    sigemptyset(&empty);
    // Every bit, not sigfillset: glibc leaves its two internal signals (32
    // and 33) out of a filled set, and posix_spawn then sets them to
    // SIG_IGN in the child, which survives exec. With the bits set they get
    // SIG_DFL, as in a process started afresh.
    std::memset(&all, 0xff, sizeof all);
    rc = posix_spawnattr_setsigmask(&attr_, &empty);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return SysError("posix_spawnattr", rc);
    return Error();
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

}  // namespace

Result<SpawnedChild> Spawn(const ProcessSpec& spec) {
  if (Error e = refuseNul(spec)) return e;

  // argv and envp first: they point into `spec`, which outlives the call.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnedChild s;
  UniqueFd in_r, out_w, err_w;
  if (spec.has_stdin) {
    if (Error e = makePipe(&in_r, &s.stdin_w, true)) return e;
  }
  if (Error e = makePipe(&s.stdout_r, &out_w, false)) return e;
  if (!spec.merge_output) {
    if (Error e = makePipe(&s.stderr_r, &err_w, false)) return e;
  }

  spawnSetup setup;
  if (Error e = setup.Init(in_r.get(), out_w.get(), spec.merge_output ? out_w.get() : err_w.get())) return e;

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.path.c_str(), setup.actions(), setup.attr(), argv.data(), envp.data());
  if (rc != 0) return SysError("posix_spawn", spec.path, rc);
  // Owned from here on: whatever happens next, the child is reaped.
  s.child = Child(pid, UniqueFd(::pidfd_open(pid, 0)));

  // The child holds its ends now; ours go at once, so end of file on the
  // output pipes means every writer is gone.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  (void)setNonBlocking(s.stdout_r.get());
  if (s.stderr_r.valid()) (void)setNonBlocking(s.stderr_r.get());
  // Nothing to feed: the child reads end of file at once. A blocking input
  // pipe would stall the pump, and dropping it would hand the child an
  // empty input as if it were the caller's: the start fails instead, and
  // the child is killed and reaped on the way out.
  if (s.stdin_w.valid() && spec.stdin_data.empty()) s.stdin_w.reset();
  if (s.stdin_w.valid()) {
    if (Error e = setNonBlocking(s.stdin_w.get())) return e;
  }
  return s;
}

}  // namespace tavisk
