#include "process/spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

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
  // once. Should it fail, the pidfd still names the zombie exactly; when
  // that wait fails too, nothing more can be done for it.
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

// The start of a child, in the spirit of posix_spawn but with one step
// posix_spawn cannot take: PR_SET_PDEATHSIG, so that the child gets SIGKILL
// when the adapter dies, by whatever means (SIGKILL included), instead of
// running on beside the next start.
//
// clone(CLONE_VM | CLONE_VFORK) on a stack of its own: no copy of the
// adapter's address space, and the calling thread sleeps until the child
// has called execve or exited. The child therefore runs in the adapter's
// memory next to its other threads. It reads only what the caller prepared
// (childArgs, argv, envp), writes only its own stack and failed_errno, and
// calls nothing but syscall(2), so no lock, allocator, sanitizer hook or
// atexit handler can run in it. errno is thread-local storage of the
// calling thread, which the child shares: it can change only while that
// thread sleeps, and the thread restores it afterwards.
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

// What the child needs, prepared by the caller before the clone.
struct childArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in;  // -1: /dev/null
  int out;
  int err;
  pid_t parent;  // the adapter's pid, seen from the child as its parent
  bool own_group;
  // The child is process 1 of a new PID namespace: getppid gives 0 there,
  // so the parent is read from /proc/self/stat, which shows the pids of
  // the adapter's namespace (checked by the caller before the clone).
  bool new_pid_ns;
  // The errno of the step that failed, written by the child before it
  // exits; 0 when execve succeeded.
  int failed_errno;
};

// The child side runs uninstrumented: a sanitizer's bookkeeping (shadow
// stacks, interceptors, the leak check that an intercepted _exit runs)
// would act on the adapter's memory from a second process.
#define TAVISK_CHILD_SIDE __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

// The negated errno of a failed call, 0 on success; syscall(2) returns -1
// and sets errno.
TAVISK_CHILD_SIDE long childSys(long r) { return r == -1 ? -static_cast<long>(errno) : r; }

// Closes every descriptor from 3 up. close_range came in Linux 5.9; before
// it, the descriptors are read from /proc/self/fd and closed one by one,
// the listing repeated until a pass finds nothing left to close.
TAVISK_CHILD_SIDE long childCloseFrom3() {
  long r = childSys(::syscall(SYS_close_range, 3U, ~0U, 0U));
  if (r != -ENOSYS) return r;
  long dir = childSys(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return dir;
  alignas(8) char buf[1024];
  for (;;) {
    bool closed = false;
    r = childSys(::syscall(SYS_lseek, dir, 0L, SEEK_SET));
    while (r >= 0) {
      r = childSys(::syscall(SYS_getdents64, dir, buf, sizeof buf));
      if (r <= 0) break;
      for (long off = 0; off < r;) {
        const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
        off += d->d_reclen;
        long fd = 0;
        const char* c = d->d_name;
        for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
        if (c == d->d_name || *c != '\0' || fd < 3 || fd == dir) continue;
        ::syscall(SYS_close, fd);
        closed = true;
      }
    }
    if (r < 0 || !closed) break;
  }
  ::syscall(SYS_close, dir);
  return r < 0 ? r : 0;
}

// The parent's pid as /proc/self/stat gives it, or a negated errno. The
// line is "pid (comm) state ppid ..."; the name may hold ')' and blanks,
// but nothing after it does, so the last ')' read ends it (the name is at
// most 16 bytes, far inside the buffer).
TAVISK_CHILD_SIDE long childProcParent() {
  long fd = childSys(::syscall(SYS_openat, AT_FDCWD, "/proc/self/stat", O_RDONLY | O_CLOEXEC));
  if (fd < 0) return fd;
  char buf[256];
  long n = childSys(::syscall(SYS_read, fd, buf, sizeof buf));
  ::syscall(SYS_close, fd);
  if (n < 0) return n;
  long close_paren = -1;
  for (long i = 0; i < n; ++i) {
    if (buf[i] == ')') close_paren = i;
  }
  // ") S 1234 "
  long i = close_paren + 4;
  if (close_paren < 0 || i >= n || buf[close_paren + 1] != ' ' || buf[close_paren + 3] != ' ') return -ESRCH;
  long ppid = 0;
  const long start = i;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) ppid = ppid * 10 + (buf[i] - '0');
  if (i == start || i >= n || buf[i] != ' ') return -ESRCH;
  return ppid;
}

// The child: death signal, parent check, process group, standard streams,
// nothing else inherited, default signal state, execve. Never returns.
TAVISK_CHILD_SIDE int childMain(void* arg) {
  auto* a = static_cast<childArgs*>(arg);
  long r = 0;
  // Every handler back to SIG_DFL, 32 and 33 (glibc's own) included, while
  // the caller's all-blocking mask still holds: a handler of the adapter's
  // must never run here. An all-zero kernel sigaction is SIG_DFL with no
  // flags on every architecture; SIGKILL and SIGSTOP cannot be set.
  const unsigned long dfl[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, _NSIG / 8);
  }
  r = childSys(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L));
  // A parent that died before the line above went unnoticed by it: the
  // child has been handed to another process by then.
  if (r == 0) {
    const long ppid = a->new_pid_ns ? childProcParent() : ::syscall(SYS_getppid);
    if (ppid < 0) {
      r = ppid;
    } else if (ppid != a->parent) {
      r = -ESRCH;
    }
  }
  // Its own group, so that its subprocesses can be killed with it.
  if (r == 0 && a->own_group) r = childSys(::syscall(SYS_setpgid, 0L, 0L));
  if (r == 0) {
    if (a->in >= 0) {
      r = childSys(::syscall(SYS_dup3, a->in, 0, 0));
    } else {
      // Without O_CLOEXEC: when it lands on 0 (the adapter runs with
      // standard input closed) it is used as it is.
      r = childSys(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
      if (r > 0) r = childSys(::syscall(SYS_dup3, r, 0, 0));
    }
  }
  // The pipe ends sit above 2, so these cannot overwrite one another (nor
  // meet dup3's refusal of equal descriptors), and the copies are not
  // close-on-exec.
  if (r >= 0) r = childSys(::syscall(SYS_dup3, a->out, 1, 0));
  if (r >= 0) r = childSys(::syscall(SYS_dup3, a->err, 2, 0));
  if (r >= 0) r = childCloseFrom3();
  if (r >= 0) {
    // The empty mask last: the adapter blocks SIGINT and SIGTERM, and
    // neither may stay blocked in the child.
    const unsigned long none[8] = {};
    r = childSys(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, _NSIG / 8));
  }
  if (r >= 0) r = childSys(::syscall(SYS_execve, a->path, a->argv, a->envp));
  a->failed_errno = static_cast<int>(-r);
  // Not _exit: a sanitizer intercepts it.
  for (;;) ::syscall(SYS_exit_group, 127);
}

#undef TAVISK_CHILD_SIDE

// clone(2) with the child on `stack_top` running fn(arg), which never
// returns. On x86-64 without the C library's wrapper: sanitizers intercept
// that one, and ThreadSanitizer takes every clone for a fork, which breaks
// with CLONE_VM. Returns the pid or the negated errno.
pid_t rawClone(int (*fn)(void*), void* stack_top, unsigned long flags, void* arg) {
#if defined(__x86_64__)
  // The child finds fn and arg on its new stack; stack_top is page-aligned,
  // so the call below is made with the ABI's 16-byte alignment.
  void** sp = static_cast<void**>(stack_top);
  *--sp = arg;
  *--sp = reinterpret_cast<void*>(fn);
  long ret;
  register long child_tid asm("r10") = 0;
  register long tls asm("r8") = 0;
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      // The child: no frame to return to.
      "xor %%ebp, %%ebp\n\t"
      "pop %%rax\n\t"
      "pop %%rdi\n\t"
      "call *%%rax\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(ret)
      : "a"(static_cast<long>(SYS_clone)), "D"(flags), "S"(sp), "d"(0L), "r"(child_tid),
        "r"(tls), [exit] "i"(SYS_exit_group)
      : "rcx", "r11", "memory");
  return static_cast<pid_t>(ret);
#else
  pid_t pid = ::clone(fn, stack_top, static_cast<int>(flags), arg);
  return pid < 0 ? -errno : pid;
#endif
}

// The child's stack: it holds childMain's frame and, in the rare fallback,
// the /proc/self/fd listing buffer; 32 KiB leaves a wide margin.
constexpr size_t kChildStackBytes = 32 * 1024;

// Starts the child described by `a` with the extra clone `flags`; returns
// its pid, or the errno of the failed step (negated), with `clone_failed`
// set when the clone itself failed. On failure nothing is left running or
// unreaped.
pid_t startChild(childArgs* a, unsigned long flags, bool* clone_failed) {
  *clone_failed = false;
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
  if (stack == MAP_FAILED) return -errno;

  // Every signal blocked, glibc's own included (pthread_sigmask leaves those
  // out), so that no handler runs in the child, which shares our memory and
  // our thread-local storage.
  unsigned long all[8], old[8];
  std::memset(all, 0xff, sizeof all);
  const int saved_errno = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, all, old, _NSIG / 8);
  a->parent = ::getpid();
  a->failed_errno = 0;
  // The stack grows down on every architecture this code is built for.
  const pid_t pid =
      rawClone(childMain, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD | flags, a);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, old, nullptr, _NSIG / 8);
  errno = saved_errno;
  ::munmap(stack, kChildStackBytes);

  if (pid < 0) {
    *clone_failed = true;
    return pid;
  }
  // The calling thread resumes once the child has called execve or exited.
  const int failed = a->failed_errno;
  if (failed == 0) return pid;
  // It exited without running the program: reap it here.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return -failed;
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

}  // namespace

Result<SpawnedChild> Spawn(const ProcessSpec& spec) {
  if (Error e = refuseNul(spec)) return e;

  // argv and envp first: they point into `spec`, which outlives the call.
  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (std::string_view a : spec.argv) argv.push_back(const_cast<char*>(a.data()));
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

  childArgs a{};
  a.path = spec.path.c_str();
  a.argv = argv.data();
  a.envp = envp.data();
  a.in = in_r.get();
  a.out = out_w.get();
  a.err = spec.merge_output ? out_w.get() : err_w.get();
  a.own_group = spec.own_group || spec.pid_namespace;
  pid_t pid = -1;
  bool started = false, clone_failed = false;
  if (spec.pid_namespace) {
    s.namespace_error = procShowsOwnPids();
    if (!s.namespace_error) {
      a.new_pid_ns = true;
      pid = startChild(&a, CLONE_NEWPID, &clone_failed);
      started = !(clone_failed && namespaceRefused(-pid));
      if (!started) s.namespace_error = SysError("clone CLONE_NEWPID", -pid);
      s.in_pid_namespace = pid > 0;
    }
  }
  if (!started) {
    a.new_pid_ns = false;
    pid = startChild(&a, 0, &clone_failed);
  }
  // Start failures keep the name they have always had in messages.
  if (pid < 0) return SysError("posix_spawn", spec.path, -pid);
  // Owned from here on: whatever happens next, the child is reaped.
  s.child = Child(pid, UniqueFd(::pidfd_open(pid, 0)), a.own_group, spec.groups);
  if (a.own_group && spec.groups != nullptr) spec.groups->Add(pid);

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
