#include "process/spawn_child.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace tavisk {

const char* spawnStepKey(spawnStep step) {
  switch (step) {
    case spawnStep::kNone: return "";
    case spawnStep::kMmap: return "mmap";
    case spawnStep::kBlockSignals:
    case spawnStep::kEmptyMask: return "rt_sigprocmask";
    case spawnStep::kClone: return "clone";
    case spawnStep::kDeathSignal: return "prctl";
    case spawnStep::kParentCheck: return "getppid";
    case spawnStep::kOwnGroup: return "setpgid";
    case spawnStep::kDevNull: return "open";
    case spawnStep::kDup3: return "dup3";
    case spawnStep::kCloseRange: return "close_range";
    case spawnStep::kExecve: return "execve";
  }
  return "";
}

const char* spawnStepError(spawnStep step, bool new_pid_ns) {
  switch (step) {
    case spawnStep::kDeathSignal: return "prctl PR_SET_PDEATHSIG";
    case spawnStep::kParentCheck: return new_pid_ns ? "read /proc/self/stat" : "getppid";
    case spawnStep::kDevNull: return "open /dev/null";
    default: return spawnStepKey(step);
  }
}

// Everything below runs in the child, uninstrumented: a sanitizer's
// bookkeeping (shadow stacks, interceptors, the leak check that an
// intercepted _exit runs) would act on the adapter's memory from a second
// process.
#define TAVISK_CHILD_SIDE __attribute__((noinline, no_sanitize("address", "undefined", "thread")))

TAVISK_CHILD_SIDE int spawnFault(const childArgs* a, spawnStep step) {
  if (a->fault == nullptr) return 0;
  return a->fault(spawnStepKey(step));
}

namespace {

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

// 0 when the parent is the one that made the child, else a negated errno
// (ESRCH: the child has been handed to another process).
TAVISK_CHILD_SIDE long childCheckParent(const childArgs* a) {
  const long ppid = a->new_pid_ns ? childProcParent() : ::syscall(SYS_getppid);
  if (ppid < 0) return ppid;
  return ppid == a->parent ? 0 : -ESRCH;
}

// Standard input: the pipe's end, or /dev/null opened without O_CLOEXEC, so
// that when it lands on 0 (the adapter runs with standard input closed) it
// is used as it is.
TAVISK_CHILD_SIDE long childStdin(const childArgs* a, spawnStep* at) {
  long fd = a->in;
  if (fd < 0) {
    *at = spawnStep::kDevNull;
    if (const int e = spawnFault(a, *at)) return -e;
    fd = childSys(::syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY));
    if (fd <= 0) return fd;
  }
  *at = spawnStep::kDup3;
  if (const int e = spawnFault(a, *at)) return -e;
  return childSys(::syscall(SYS_dup3, fd, 0, 0));
}

}  // namespace

// The steps in order; the first that fails ends the child with its errno
// and its name recorded for the parent.
TAVISK_CHILD_SIDE int childMain(void* arg) {
  auto* a = static_cast<childArgs*>(arg);
  // Every handler back to SIG_DFL, 32 and 33 (glibc's own) included, while
  // the parent's all-blocking mask still holds: a handler of the adapter's
  // must never run here. An all-zero kernel sigaction is SIG_DFL with no
  // flags on every architecture; SIGKILL and SIGSTOP cannot be set.
  const unsigned long dfl[8] = {};
  for (int sig = 1; sig < _NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, _NSIG / 8);
  }
  spawnStep at = spawnStep::kDeathSignal;
  long r = -spawnFault(a, at);
  if (r == 0) r = childSys(::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L));
  // A parent that died before the line above went unnoticed by it: the
  // child has been handed to another process by then.
  if (r == 0) {
    at = spawnStep::kParentCheck;
    r = -spawnFault(a, at);
    if (r == 0) r = childCheckParent(a);
  }
  // Its own group, so that its subprocesses can be killed with it.
  if (r == 0 && a->own_group) {
    at = spawnStep::kOwnGroup;
    r = -spawnFault(a, at);
    if (r == 0) r = childSys(::syscall(SYS_setpgid, 0L, 0L));
  }
  if (r == 0) r = childStdin(a, &at);
  // The pipe ends sit above 2, so these cannot overwrite one another (nor
  // meet dup3's refusal of equal descriptors), and the copies are not
  // close-on-exec.
  if (r >= 0) {
    at = spawnStep::kDup3;
    r = -spawnFault(a, at);
    if (r == 0) r = childSys(::syscall(SYS_dup3, a->out, 1, 0));
    if (r >= 0) r = -spawnFault(a, at);
    if (r == 0) r = childSys(::syscall(SYS_dup3, a->err, 2, 0));
  }
  if (r >= 0) {
    at = spawnStep::kCloseRange;
    r = -spawnFault(a, at);
    if (r == 0) r = childCloseFrom3();
  }
  if (r >= 0) {
    // The empty mask last: the adapter blocks SIGINT and SIGTERM, and
    // neither may stay blocked in the child.
    at = spawnStep::kEmptyMask;
    r = -spawnFault(a, at);
    const unsigned long none[8] = {};
    if (r == 0) r = childSys(::syscall(SYS_rt_sigprocmask, SIG_SETMASK, none, nullptr, _NSIG / 8));
  }
  if (r >= 0) {
    at = spawnStep::kExecve;
    r = -spawnFault(a, at);
    if (r == 0) r = childSys(::syscall(SYS_execve, a->path, a->argv, a->envp));
  }
  a->failed_step = at;
  a->failed_errno = static_cast<int>(-r);
  // Not _exit: a sanitizer intercepts it.
  for (;;) ::syscall(SYS_exit_group, 127);
}

#undef TAVISK_CHILD_SIDE

// On x86-64 without the C library's wrapper: sanitizers intercept that
// one, and ThreadSanitizer takes every clone for a fork, which breaks with
// CLONE_VM.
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

}  // namespace tavisk
