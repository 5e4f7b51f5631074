#include "process/spawn.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/sys.h"
#include "common/text.h"
#include "process/spawn_child.h"

// glibc 2.36 declares these without C linkage guards.
extern "C" {
#include <sys/pidfd.h>
}

namespace tavisk {

void RunningGroups::Add(pid_t pgid) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    ::kill(-pgid, SIGKILL);
  }
  ids_.push_back(pgid);
}

void RunningGroups::Remove(pid_t pgid) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(ids_.begin(), ids_.end(), pgid);
  if (it != ids_.end()) ids_.erase(it);
}

void RunningGroups::KillAll() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  for (pid_t id : ids_) ::kill(-id, SIGKILL);
}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      group_(o.group_),
      groups_(std::exchange(o.groups_, nullptr)),
      ended_(o.ended_),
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
    group_ = o.group_;
    groups_ = std::exchange(o.groups_, nullptr);
    ended_ = o.ended_;
    reaped_ = o.reaped_;
    exited_ = o.exited_;
    exit_code_ = o.exit_code_;
    term_signal_ = o.term_signal_;
    wait_error_ = std::move(o.wait_error_);
  }
  return *this;
}

void Child::abandon() { Finish(); }

void Child::forget() {
  if (groups_ != nullptr) groups_->Remove(pid_);
  groups_ = nullptr;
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

void Child::KillGroup() {
  if (pid_ <= 0 || reaped_) return;
  // Unreaped, the leader holds the group's id: the group is still ours.
  if (group_) {
    ::kill(-pid_, SIGKILL);
  } else {
    Kill();
  }
}

namespace {

// waitid with EINTR retried; 0 or the errno of the failure.
int waitFor(idtype_t type, id_t id, int flags, siginfo_t* info) {
  for (;;) {
    std::memset(info, 0, sizeof *info);
    if (::waitid(type, id, info, WEXITED | flags) == 0) return 0;
    const int err = errno;
    if (err != EINTR) return err;
  }
}

}  // namespace

bool Child::Reap(bool block) {
  if (!running()) return true;
  siginfo_t info;
  // A group leader stays a zombie (WNOWAIT) until Finish.
  const int flags = (block ? 0 : WNOHANG) | (group_ ? WNOWAIT : 0);
  const int err = waitFor(P_PID, static_cast<id_t>(pid_), flags, &info);
  if (err != 0) {
    // Not an exit status: the wait failed (ECHILD when someone else reaped
    // the child). The child is killed and waited for by its pidfd, so that
    // it neither runs on nor stays a zombie. Without a pidfd, or when that
    // wait fails too, nothing is left that surely names the child (its pid
    // may be free again): it counts as reaped, so that no caller waits for
    // ever, and its end stays unknown. Nor does the pid surely name the
    // group any more: it is not signalled again.
    wait_error_ = SysError("waitid", err);
    ended_ = true;
    reaped_ = true;
    group_ = false;
    forget();
    if (!pidfd_.valid()) return true;
    ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
    if (waitFor(P_PIDFD, static_cast<id_t>(pidfd_.get()), 0, &info) != 0) return true;
  } else if (info.si_pid == 0) {
    return false;  // WNOHANG, still running
  }
  ended_ = true;
  if (!group_) {
    reaped_ = true;
    forget();
  }
  exited_ = info.si_code == CLD_EXITED;
  if (exited_) {
    exit_code_ = info.si_status;
  } else {
    term_signal_ = info.si_status;
  }
  return true;
}

void Child::Finish() {
  if (pid_ <= 0 || reaped_) return;
  KillGroup();
  if (running()) Reap(true);
  if (reaped_) return;
  // The group leader's zombie, which WNOWAIT kept: this wait returns at
  // once. Should it fail, the pidfd still names the zombie and is waited
  // on once more; past that nothing more can be done for it.
  forget();
  siginfo_t info;
  if (waitFor(P_PID, static_cast<id_t>(pid_), 0, &info) != 0 && pidfd_.valid()) {
    (void)waitFor(P_PIDFD, static_cast<id_t>(pidfd_.get()), 0, &info);
  }
  reaped_ = true;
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

// The start of a child, in the spirit of posix_spawn but with one step
// posix_spawn cannot take: PR_SET_PDEATHSIG, so that the child gets SIGKILL
// when the adapter dies, by whatever means (SIGKILL included), instead of
// running on beside the next start.
//
// clone(CLONE_VM | CLONE_VFORK) on a stack of its own: no copy of the
// adapter's address space, and the calling thread sleeps until the child
// has called execve or exited. The child therefore runs in the adapter's
// memory next to its other threads (spawn_child.h says what it may touch).
// errno is thread-local storage of the calling thread, which the child
// shares: it can change only while that thread sleeps, and the thread
// restores it afterwards.
//
// The death signal is tied to the *thread* that creates the child, not to
// the process: it fires when that thread ends. Children here never outlive
// their thread: RunProcess starts, waits for and reaps its child in one
// call on one thread, and the Child destructor kills and reaps it on every
// other way out (an error return, a throwing sink), so a connection thread
// or the staging code ends only after its child is gone. A Child must not
// be handed to another thread while it runs. When the adapter exits, even
// with status 0 after SIGTERM, its backends get SIGKILL with it.
//
// The signal is cleared by the kernel on exec of a set-user-ID or
// set-group-ID program or one with file capabilities; none of the programs
// the adapter runs (the backend, tar, install steps) is one.

// The child's stack: it holds childMain's frame and, in the rare fallback,
// the /proc/self/fd listing buffer; 32 KiB leaves a wide margin.
constexpr size_t kChildStackBytes = 32 * 1024;

// Starts the child described by `a` with the extra clone `flags`; returns
// its pid, or -1 with a->failed_step and a->failed_errno naming the step
// that failed. On failure nothing is left running or unreaped.
pid_t startChild(childArgs* a, unsigned long flags) {
  a->failed_step = spawnStep::kNone;
  a->failed_errno = 0;
  auto fail = [a](spawnStep step, int err) {
    a->failed_step = step;
    a->failed_errno = err;
    return pid_t{-1};
  };
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return fail(spawnStep::kMmap, errno);

  // Every signal blocked, glibc's own included (pthread_sigmask leaves those
  // out), so that no handler runs in the child, which shares our memory and
  // our thread-local storage. Without that mask there is no start: `old`
  // is only known, and so only put back, once the call has succeeded.
  unsigned long all[8], old[8];
  std::memset(all, 0xff, sizeof all);
  const int saved_errno = errno;
  int err = spawnFault(a, spawnStep::kBlockSignals);
  if (err == 0 && ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, old, _NSIG / 8) != 0) err = errno;
  if (err != 0) {
    ::munmap(stack, kChildStackBytes);
    errno = saved_errno;
    return fail(spawnStep::kBlockSignals, err);
  }
  a->parent = ::getpid();
  pid_t pid = -spawnFault(a, spawnStep::kClone);
  if (pid == 0) {
    // The stack grows down on every architecture this code is built for.
    void* top = static_cast<char*>(stack) + kChildStackBytes;
    pid = rawClone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD | flags, a);
  }
  // The mask the call above returned: the kernel has no reason to refuse it.
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, _NSIG / 8);
  errno = saved_errno;
  ::munmap(stack, kChildStackBytes);

  if (pid < 0) return fail(spawnStep::kClone, -pid);
  // The calling thread resumes once the child has called execve or exited.
  if (a->failed_errno == 0) return pid;
  // It exited without running the program: reap it here.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = saved_errno;
  return -1;
}

// Whether /proc/self/stat shows this process under the pid getpid gives:
// then a child in a new PID namespace can read its parent's pid from it.
// Not so when /proc is missing or belongs to another namespace.
Error procShowsOwnPids() {
  UniqueFd fd(::open("/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", "/proc/self/stat", errno);
  char buf[32];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return SysError("read", "/proc/self/stat", n < 0 ? errno : EIO);
  buf[n] = '\0';
  if (std::strtol(buf, nullptr, 10) != ::getpid()) return Error::New("/proc shows another PID namespace");
  return Error();
}

// The clone's refusals of CLONE_NEWPID that mean "not here": no privilege
// (EPERM), a kernel without PID namespaces (EINVAL), the nesting depth or
// the user's namespace limit reached (ENOSPC, EUSERS).
bool namespaceRefused(int err) { return err == EPERM || err == EINVAL || err == ENOSPC || err == EUSERS; }

// The seam that tests set, else the one a preloaded fault shim exports,
// looked up once: an LD_PRELOAD library cannot interpose the raw system
// calls of the child, only offer a function by name.
std::atomic<SpawnFault> testFault{nullptr};

SpawnFault activeFault() {
  if (SpawnFault f = testFault.load(std::memory_order_acquire)) return f;
  static const SpawnFault shim = reinterpret_cast<SpawnFault>(::dlsym(RTLD_DEFAULT, "tavisk_fault_spawn_step"));
  return shim;
}

// The C arrays that execve takes, pointing into `strings`, which must
// outlive them. Each element's data() is a C string: a std::string's, or
// an argument of an ArgVector, which its buffer ends with a NUL.
template <typename Strings>
std::vector<char*> cArray(const Strings& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string_view s : strings) out.push_back(const_cast<char*>(s.data()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

void SetSpawnFaultForTesting(SpawnFault fault) { testFault.store(fault, std::memory_order_release); }

Result<SpawnedChild> Spawn(const ProcessSpec& spec) {
  RETURN_IF_ERROR(refuseNul(spec));

  // argv and envp first: they point into `spec`, which outlives the call.
  std::vector<char*> argv = cArray(spec.argv);
  std::vector<char*> envp = cArray(spec.env);

  SpawnedChild s;
  UniqueFd in_r, out_w, err_w;
  if (spec.has_stdin) {
    RETURN_IF_ERROR(makePipe(&in_r, &s.stdin_w, true));
  }
  RETURN_IF_ERROR(makePipe(&s.stdout_r, &out_w, false));
  if (!spec.merge_output) {
    RETURN_IF_ERROR(makePipe(&s.stderr_r, &err_w, false));
  }

  childArgs a{};
  a.path = spec.path.c_str();
  a.argv = argv.data();
  a.envp = envp.data();
  a.in = in_r.get();
  a.out = out_w.get();
  a.err = spec.merge_output ? out_w.get() : err_w.get();
  a.own_group = spec.own_group || spec.pid_namespace;
  a.fault = activeFault();
  pid_t pid = -1;
  bool started = false;
  if (spec.pid_namespace) {
    s.namespace_error = procShowsOwnPids();
    if (!s.namespace_error) {
      a.new_pid_ns = true;
      pid = startChild(&a, CLONE_NEWPID);
      started = !(a.failed_step == spawnStep::kClone && namespaceRefused(a.failed_errno));
      if (!started) s.namespace_error = SysError("clone CLONE_NEWPID", a.failed_errno);
      s.in_pid_namespace = pid > 0;
    }
  }
  if (!started) {
    a.new_pid_ns = false;
    pid = startChild(&a, 0);
  }
  // The error names the step that failed, as the call it made.
  if (pid < 0) return SysError(spawnStepError(a.failed_step, a.new_pid_ns), spec.path, a.failed_errno);
  // Owned from here on: whatever happens next, the child is reaped.
  s.child = Child(pid, UniqueFd(::pidfd_open(pid, 0)), a.own_group, spec.groups);
  // The child leads its own group; the parent makes it so as well, so that
  // the group exists before anyone signals it even where the clone returns
  // before the child's own setpgid (qemu-user runs it as a fork). Once the
  // child has exec'd the call fails with EACCES: the child was first.
  if (a.own_group) (void)::setpgid(pid, pid);
  if (a.own_group && spec.groups != nullptr) spec.groups->Add(pid);

  // The child holds its ends now; ours go at once, so end of file on the
  // output pipes means every writer is gone.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  // The pump reads an output pipe only when poll says it is ready, so one
  // left blocking still never stalls it.
  (void)sys::SetNonBlocking(s.stdout_r.get());
  if (s.stderr_r.valid()) (void)sys::SetNonBlocking(s.stderr_r.get());
  // Nothing to feed: the child reads end of file at once. A blocking input
  // pipe would stall the pump, and dropping it would hand the child an
  // empty input as if it were the caller's: the start fails instead, and
  // the child is killed and reaped on the way out.
  if (s.stdin_w.valid() && spec.stdin_data.empty()) s.stdin_w.reset();
  if (s.stdin_w.valid()) {
    RETURN_IF_ERROR(sys::SetNonBlocking(s.stdin_w.get()));
  }
  return s;
}

}  // namespace tavisk
