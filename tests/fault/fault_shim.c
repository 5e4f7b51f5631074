// An LD_PRELOAD library that makes one call of one libc function fail, for
// scripts/fault-inject.sh: the Nth call of FAULT_FUNC, counted from the
// moment FAULT_ARM_FILE exists (or from the start), returns its error with
// errno FAULT_ERRNO, without doing what it was asked. Only calls that go
// through the dynamic symbol table are seen: the adapter's own, libstdc++'s
// (operator new calls malloc), libcurl's and libcrypto's; glibc's internal
// calls (inside fopen, getaddrinfo) are not. The adapter's spawn makes its
// system calls directly, out of the wrappers' reach: it asks
// tavisk_fault_spawn_step below before each raw step instead (clone, prctl,
// setpgid, dup3, close_range, rt_sigprocmask, execve; "open" for the
// child's /dev/null counts as an open).
//
// Environment (read once, on the first call that the shim sees):
//   FAULT_FUNC        the function to fail, a name from kFuncs below
//   FAULT_N           its call to fail, from 1 (default 1)
//   FAULT_TIMES       that many consecutive calls fail (default 1)
//   FAULT_ERRNO       EIO, ENOMEM, ... or a number (default EIO; malloc,
//                     calloc and realloc always fail with ENOMEM)
//   FAULT_ARM_FILE    counting starts on the first call after this path
//                     exists (one faccessat per call until then)
//   FAULT_SITE_LOG    a record is appended here when the fault fires: the
//                     call, its number, the errno, pid, tid and a backtrace
//   FAULT_COUNT_FILE  count mode: nothing fails; each function's calls
//                     (since arming) are written here as "name count" lines
//                     when the process ends through exit or _exit
// Nothing set: the shim only passes calls on.
//
// The process that loads it takes LD_PRELOAD out of its environment at
// start-up, so that the programs it starts (tar, install steps) run without
// the shim, as they would in production.
//
// Threading: counters are atomics; the Nth call is the Nth to reach the
// shim in any thread. Recursion: calls made by the shim itself (dlsym, the
// backtrace) pass straight through, marked by a thread-local flag; dlsym's
// own allocations before malloc is resolved come from a static buffer. The
// counting and failing path only uses atomics and raw system calls, so it is
// async-signal-safe; the backtrace of the site log is not, and runs only
// when the fault fires.
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

// The fortified variants that libcurl and libcrypto call; not declared
// without _FORTIFY_SOURCE.
ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen);
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);

// The functions that can be made to fail, in one list: FAULT_FUNCS(M)
// applies M to each name.
#define FAULT_FUNCS(M)                                                                                           \
  M(read), M(write), M(writev), M(pread), M(send), M(sendmsg), M(recv), M(poll), M(waitid), M(fcntl), M(malloc), M(calloc),  \
      M(realloc), M(open), M(close), M(pipe2), M(accept4), M(eventfd), M(socket), M(connect), M(stat), M(lstat), \
      M(fstat), M(unlink), M(rename), M(mkdir), M(chmod), M(mkostemp), M(mmap), M(munmap), M(clone), M(prctl),   \
      M(setpgid), M(dup3), M(close_range), M(rt_sigprocmask), M(execve), M(pidfd_open), M(pidfd_send_signal), M(kill), M(pthread_create), M(sigwait), M(fsync), M(syncfs), M(flock)
#define FUNC_ID(name) F_##name
#define FUNC_NAME(name) #name

enum func { FAULT_FUNCS(FUNC_ID), F_COUNT };

static const char* const kFuncs[F_COUNT] = {FAULT_FUNCS(FUNC_NAME)};

// The errno names that FAULT_ERRNO and the site log use.
#define ERRNO_ENTRY(name) \
  { #name, name }
static const struct {
  const char* name;
  int value;
} kErrnos[] = {
    ERRNO_ENTRY(EPERM),     ERRNO_ENTRY(ENOENT),       ERRNO_ENTRY(ESRCH),      ERRNO_ENTRY(EINTR),
    ERRNO_ENTRY(EIO),       ERRNO_ENTRY(EBADF),        ERRNO_ENTRY(ECHILD),     ERRNO_ENTRY(EAGAIN),
    ERRNO_ENTRY(ENOMEM),    ERRNO_ENTRY(EACCES),       ERRNO_ENTRY(EFAULT),     ERRNO_ENTRY(EEXIST),
    ERRNO_ENTRY(EXDEV),     ERRNO_ENTRY(EINVAL),       ERRNO_ENTRY(ENFILE),     ERRNO_ENTRY(EMFILE),
    ERRNO_ENTRY(ENOSPC),    ERRNO_ENTRY(EROFS),        ERRNO_ENTRY(EPIPE),      ERRNO_ENTRY(ENOSYS),
    ERRNO_ENTRY(ENOBUFS),   ERRNO_ENTRY(EPROTO),       ERRNO_ENTRY(ECONNRESET), ERRNO_ENTRY(ECONNABORTED),
    ERRNO_ENTRY(ETIMEDOUT), ERRNO_ENTRY(ECONNREFUSED), ERRNO_ENTRY(E2BIG),      ERRNO_ENTRY(ENOEXEC),
};

// ---- state -----------------------------------------------------------------

enum { kUninit, kBusy, kReady };
static _Atomic int g_state = kUninit;
// Set while this thread runs the shim's own code: its calls pass through.
static __thread int t_busy __attribute__((tls_model("initial-exec")));

static struct {
  int active;      // any fault or count configured
  int count_mode;  // FAULT_COUNT_FILE set
  int func;        // enum func, -1 for none
  uint64_t n;      // first call to fail, from 1
  uint64_t times;  // how many calls fail from there
  int err;
  char arm_file[PATH_MAX];
  char site_log[PATH_MAX];
  char count_file[PATH_MAX];
} g_cfg;

static _Atomic int g_armed;
static _Atomic uint64_t g_calls[F_COUNT];

// The real functions, found with dlsym(RTLD_NEXT).
#define REAL(name) static __typeof__(name)* real_##name
REAL(read);
REAL(__read_chk);
REAL(write);
REAL(writev);
REAL(pread);
REAL(pread64);
REAL(send);
REAL(sendmsg);
REAL(recv);
REAL(poll);
REAL(__poll_chk);
REAL(waitid);
REAL(fcntl);
REAL(fcntl64);
REAL(malloc);
REAL(calloc);
REAL(realloc);
REAL(free);
REAL(open);
REAL(open64);
REAL(openat);
REAL(openat64);
REAL(close);
REAL(pipe2);
REAL(accept4);
REAL(eventfd);
REAL(socket);
REAL(connect);
REAL(stat);
REAL(lstat);
REAL(fstat);
REAL(unlink);
REAL(rename);
REAL(renameat);
REAL(mkdir);
REAL(mkdirat);
REAL(chmod);
REAL(mkostemp);
REAL(mkostemp64);
REAL(mmap);
REAL(munmap);
REAL(pidfd_open);
REAL(pidfd_send_signal);
REAL(kill);
REAL(fsync);
REAL(syncfs);
REAL(flock);
REAL(pthread_create);
REAL(sigwait);
REAL(_exit);
#undef REAL

// ---- the bootstrap allocator -------------------------------------------------
// dlsym may allocate before the real malloc is known. Such blocks come from
// here, carry their size in front, and are never given back.
static _Alignas(16) char g_boot[64 * 1024];
static _Atomic size_t g_boot_used;

static int isBoot(const void* p) { return (const char*)p >= g_boot && (const char*)p < g_boot + sizeof g_boot; }

static void* bootAlloc(size_t n) {
  size_t need = (n + 16 + 15) & ~(size_t)15;
  size_t at = atomic_fetch_add(&g_boot_used, need);
  if (at + need > sizeof g_boot) return NULL;
  *(size_t*)(g_boot + at) = n;
  return g_boot + at + 16;
}

static size_t bootSize(const void* p) { return *(const size_t*)((const char*)p - 16); }

// ---- helpers: raw system calls only -------------------------------------------

static size_t textLen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

static void copyText(char* dst, size_t size, const char* src) {
  size_t n = 0;
  if (src != NULL) {
    for (; src[n] != '\0' && n + 1 < size; ++n) dst[n] = src[n];
  }
  dst[n] = '\0';
}

static int sameText(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

// Decimal text of v into buf (at least 21 bytes); returns its length.
static size_t formatU64(char* buf, uint64_t v) {
  char tmp[21];
  size_t n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) buf[i] = tmp[n - 1 - i];
  return n;
}

static uint64_t parseU64(const char* s, uint64_t fallback) {
  if (s == NULL || *s == '\0') return fallback;
  uint64_t v = 0;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return fallback;
    v = v * 10 + (uint64_t)(*s - '0');
  }
  return v;
}

static int parseErrno(const char* s) {
  if (s == NULL || *s == '\0') return EIO;
  if (*s >= '0' && *s <= '9') return (int)parseU64(s, EIO);
  for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; ++i) {
    if (sameText(s, kErrnos[i].name)) return kErrnos[i].value;
  }
  return EIO;
}

static const char* errnoName(int e) {
  for (size_t i = 0; i < sizeof kErrnos / sizeof kErrnos[0]; ++i) {
    if (kErrnos[i].value == e) return kErrnos[i].name;
  }
  return "?";
}

static void writeAllRaw(int fd, const char* p, size_t n) {
  while (n > 0) {
    long w = syscall(SYS_write, fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= (size_t)w;
  }
}

// A line assembled piece by piece in a fixed buffer.
struct line {
  char buf[512];
  size_t len;
};

static void put(struct line* l, const char* s) {
  size_t n = textLen(s);
  if (n > sizeof l->buf - l->len) n = sizeof l->buf - l->len;
  memcpy(l->buf + l->len, s, n);
  l->len += n;
}

static void putU64(struct line* l, uint64_t v) {
  char num[21];
  num[formatU64(num, v)] = '\0';
  put(l, num);
}

static void putHex(struct line* l, uintptr_t v) {
  char num[19] = "0x";
  int started = 0;
  size_t n = 2;
  for (int shift = 60; shift >= 0; shift -= 4) {
    unsigned d = (unsigned)(v >> shift) & 0xf;
    if (d == 0 && !started && shift != 0) continue;
    started = 1;
    num[n++] = "0123456789abcdef"[d];
  }
  num[n] = '\0';
  put(l, num);
}

// ---- configuration ---------------------------------------------------------

static void resolveAll(void) {
#define RESOLVE(name) real_##name = (__typeof__(real_##name))dlsym(RTLD_NEXT, #name)
  // The allocator first: dlsym's own allocations go to the bootstrap
  // buffer until these are known.
  RESOLVE(malloc);
  RESOLVE(calloc);
  RESOLVE(realloc);
  RESOLVE(free);
  RESOLVE(read);
  RESOLVE(__read_chk);
  RESOLVE(write);
  RESOLVE(writev);
  RESOLVE(pread);
  RESOLVE(pread64);
  RESOLVE(send);
  RESOLVE(sendmsg);
  RESOLVE(recv);
  RESOLVE(poll);
  RESOLVE(__poll_chk);
  RESOLVE(waitid);
  RESOLVE(fcntl);
  RESOLVE(fcntl64);
  RESOLVE(open);
  RESOLVE(open64);
  RESOLVE(openat);
  RESOLVE(openat64);
  RESOLVE(close);
  RESOLVE(pipe2);
  RESOLVE(accept4);
  RESOLVE(eventfd);
  RESOLVE(socket);
  RESOLVE(connect);
  RESOLVE(stat);
  RESOLVE(lstat);
  RESOLVE(fstat);
  RESOLVE(unlink);
  RESOLVE(rename);
  RESOLVE(renameat);
  RESOLVE(mkdir);
  RESOLVE(mkdirat);
  RESOLVE(chmod);
  RESOLVE(mkostemp);
  RESOLVE(mkostemp64);
  RESOLVE(mmap);
  RESOLVE(munmap);
  RESOLVE(pidfd_open);
  RESOLVE(pidfd_send_signal);
  RESOLVE(kill);
  RESOLVE(fsync);
  RESOLVE(syncfs);
  RESOLVE(flock);
  RESOLVE(pthread_create);
  RESOLVE(sigwait);
  RESOLVE(_exit);
#undef RESOLVE
}

static void readConfig(void) {
  const char* func = getenv("FAULT_FUNC");
  const char* count = getenv("FAULT_COUNT_FILE");
  g_cfg.func = -1;
  if (func != NULL) {
    for (int i = 0; i < F_COUNT; ++i) {
      if (sameText(func, kFuncs[i])) g_cfg.func = i;
    }
  }
  g_cfg.count_mode = count != NULL && *count != '\0';
  copyText(g_cfg.count_file, sizeof g_cfg.count_file, count);
  g_cfg.n = parseU64(getenv("FAULT_N"), 1);
  g_cfg.times = parseU64(getenv("FAULT_TIMES"), 1);
  g_cfg.err = parseErrno(getenv("FAULT_ERRNO"));
  copyText(g_cfg.arm_file, sizeof g_cfg.arm_file, getenv("FAULT_ARM_FILE"));
  copyText(g_cfg.site_log, sizeof g_cfg.site_log, getenv("FAULT_SITE_LOG"));
  g_cfg.active = g_cfg.count_mode || g_cfg.func >= 0;
  atomic_store(&g_armed, g_cfg.arm_file[0] == '\0');
  if (g_cfg.active && g_cfg.site_log[0] != '\0') {
    // The first backtrace loads the unwinder, which allocates; later ones
    // do not.
    void* frames[2];
    (void)backtrace(frames, 2);
  }
}

static void initOnce(void) {
  int expected = kUninit;
  if (atomic_compare_exchange_strong(&g_state, &expected, kBusy)) {
    t_busy = 1;
    resolveAll();
    readConfig();
    t_busy = 0;
    atomic_store(&g_state, kReady);
    return;
  }
  // Another thread is setting up (before main there is only one).
  while (atomic_load(&g_state) != kReady) syscall(SYS_sched_yield);
}

// ---- counting and firing ----------------------------------------------------

static void writeCounts(void) {
  if (!g_cfg.count_mode) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, g_cfg.count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  for (int i = 0; i < F_COUNT; ++i) {
    struct line l = {.len = 0};
    put(&l, kFuncs[i]);
    put(&l, " ");
    putU64(&l, atomic_load(&g_calls[i]));
    put(&l, "\n");
    writeAllRaw(fd, l.buf, l.len);
  }
  syscall(SYS_close, fd);
}

// Set while the spawn's seam asks: most of its steps run in the child, whose
// stack ends in the clone's trampoline, which the unwinder cannot walk past.
// Its record goes without a backtrace (the caller's address names the step).
static __thread int t_no_backtrace __attribute__((tls_model("initial-exec")));

__attribute__((noinline)) static void recordSite(int func, uint64_t call, void* caller) {
  if (g_cfg.site_log[0] == '\0') return;
  t_busy = 1;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, g_cfg.site_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    struct line l = {.len = 0};
    put(&l, "fault ");
    put(&l, kFuncs[func]);
    put(&l, " call=");
    putU64(&l, call);
    put(&l, " errno=");
    put(&l, func == F_malloc || func == F_calloc || func == F_realloc ? "ENOMEM" : errnoName(g_cfg.err));
    put(&l, " pid=");
    putU64(&l, (uint64_t)syscall(SYS_getpid));
    put(&l, " tid=");
    putU64(&l, (uint64_t)syscall(SYS_gettid));
    put(&l, " caller=");
    putHex(&l, (uintptr_t)caller);
    put(&l, "\n");
    writeAllRaw(fd, l.buf, l.len);
    if (!t_no_backtrace) {
      void* frames[24];
      int n = backtrace(frames, 24);
      // The first frame is this function.
      if (n > 1) backtrace_symbols_fd(frames + 1, n - 1, fd);
    }
    syscall(SYS_close, fd);
  }
  t_busy = 0;
}

// True when this call of `func` must fail. Keeps errno as it found it.
static int shouldFail(int func, void* caller) {
  if (t_busy) return 0;
  if (atomic_load_explicit(&g_state, memory_order_acquire) != kReady) {
    initOnce();
    if (t_busy) return 0;
  }
  if (!g_cfg.active) return 0;
  if (!atomic_load_explicit(&g_armed, memory_order_relaxed)) {
    const int saved = errno;
    const long rc = syscall(SYS_faccessat, AT_FDCWD, g_cfg.arm_file, F_OK, 0);
    errno = saved;
    if (rc != 0) return 0;
    atomic_store(&g_armed, 1);
  }
  if (g_cfg.count_mode) {
    atomic_fetch_add_explicit(&g_calls[func], 1, memory_order_relaxed);
    return 0;
  }
  if (func != g_cfg.func) return 0;
  const uint64_t call = atomic_fetch_add_explicit(&g_calls[func], 1, memory_order_relaxed) + 1;
  if (call < g_cfg.n || call - g_cfg.n >= g_cfg.times) return 0;
  const int saved = errno;
  recordSite(func, call, caller);
  errno = saved;
  return 1;
}

#define CALLER __builtin_extract_return_addr(__builtin_return_address(0))
// For a function that reports failure as -1 and errno.
#define FAIL_ERRNO(func)                \
  do {                                  \
    if (shouldFail(F_##func, CALLER)) { \
      errno = g_cfg.err;                \
      return -1;                        \
    }                                   \
  } while (0)

__attribute__((constructor)) static void faultShimStart(void) {
  if (atomic_load(&g_state) != kReady) initOnce();
  // The programs the adapter starts run without the shim.
  if (g_cfg.active) unsetenv("LD_PRELOAD");
}

__attribute__((destructor)) static void faultShimEnd(void) { writeCounts(); }

// ---- the wrappers ----------------------------------------------------------
// Each one asks whether to fail, then passes the call on. Before the real
// function is known (only while dlsym runs) the system call is made
// directly.

void _exit(int status) {
  writeCounts();
  if (real__exit != NULL) real__exit(status);
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

void* malloc(size_t n) {
  if (shouldFail(F_malloc, CALLER)) {
    errno = ENOMEM;
    return NULL;
  }
  if (real_malloc == NULL) return bootAlloc(n);
  return real_malloc(n);
}

void* calloc(size_t count, size_t size) {
  if (shouldFail(F_calloc, CALLER)) {
    errno = ENOMEM;
    return NULL;
  }
  if (real_calloc == NULL) {
    if (size != 0 && count > SIZE_MAX / size) return NULL;
    return bootAlloc(count * size);  // static storage: already zero
  }
  return real_calloc(count, size);
}

void* realloc(void* p, size_t n) {
  if (shouldFail(F_realloc, CALLER)) {
    errno = ENOMEM;
    return NULL;
  }
  if (p != NULL && isBoot(p)) {
    void* q = real_malloc != NULL ? real_malloc(n) : bootAlloc(n);
    if (q != NULL) memcpy(q, p, bootSize(p) < n ? bootSize(p) : n);
    return q;
  }
  if (real_realloc == NULL) return bootAlloc(n);
  return real_realloc(p, n);
}

void free(void* p) {
  if (p == NULL || isBoot(p)) return;
  if (real_free != NULL) real_free(p);
}

ssize_t read(int fd, void* buf, size_t n) {
  FAIL_ERRNO(read);
  if (real_read == NULL) return syscall(SYS_read, fd, buf, n);
  return real_read(fd, buf, n);
}

ssize_t __read_chk(int fd, void* buf, size_t n, size_t buflen) {
  FAIL_ERRNO(read);
  return real___read_chk(fd, buf, n, buflen);
}

ssize_t write(int fd, const void* buf, size_t n) {
  FAIL_ERRNO(write);
  if (real_write == NULL) return syscall(SYS_write, fd, buf, n);
  return real_write(fd, buf, n);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  FAIL_ERRNO(writev);
  return real_writev(fd, iov, count);
}

ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  FAIL_ERRNO(pread);
  return real_pread(fd, buf, n, off);
}

ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  FAIL_ERRNO(pread);
  return real_pread64(fd, buf, n, off);
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  FAIL_ERRNO(send);
  return real_send(fd, buf, n, flags);
}

ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
  FAIL_ERRNO(sendmsg);
  return real_sendmsg(fd, msg, flags);
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  FAIL_ERRNO(recv);
  return real_recv(fd, buf, n, flags);
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout) {
  FAIL_ERRNO(poll);
  return real_poll(fds, nfds, timeout);
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen) {
  FAIL_ERRNO(poll);
  return real___poll_chk(fds, nfds, timeout, fdslen);
}

int waitid(idtype_t type, id_t id, siginfo_t* info, int options) {
  FAIL_ERRNO(waitid);
  return real_waitid(type, id, info, options);
}

int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  uintptr_t arg = va_arg(ap, uintptr_t);
  va_end(ap);
  FAIL_ERRNO(fcntl);
  if (real_fcntl == NULL) return (int)syscall(SYS_fcntl, fd, cmd, arg);
  return real_fcntl(fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  uintptr_t arg = va_arg(ap, uintptr_t);
  va_end(ap);
  FAIL_ERRNO(fcntl);
  if (real_fcntl64 == NULL) return (int)syscall(SYS_fcntl, fd, cmd, arg);
  return real_fcntl64(fd, cmd, arg);
}

static mode_t modeArg(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  FAIL_ERRNO(open);
  if (real_open == NULL) return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  FAIL_ERRNO(open);
  if (real_open64 == NULL) return (int)syscall(SYS_openat, AT_FDCWD, path, flags, mode);
  return real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  FAIL_ERRNO(open);
  if (real_openat == NULL) return (int)syscall(SYS_openat, dir, path, flags, mode);
  return real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = modeArg(flags, ap);
  va_end(ap);
  FAIL_ERRNO(open);
  if (real_openat64 == NULL) return (int)syscall(SYS_openat, dir, path, flags, mode);
  return real_openat64(dir, path, flags, mode);
}

// Linux releases the descriptor even when close reports an error, so the
// failing call closes it too: a caller cannot retry, and must not.
int close(int fd) {
  const int fail = shouldFail(F_close, CALLER);
  const int rc = real_close != NULL ? real_close(fd) : (int)syscall(SYS_close, fd);
  if (fail) {
    errno = g_cfg.err;
    return -1;
  }
  return rc;
}

int pipe2(int fds[2], int flags) {
  FAIL_ERRNO(pipe2);
  return real_pipe2(fds, flags);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  FAIL_ERRNO(accept4);
  return real_accept4(fd, addr, len, flags);
}

int eventfd(unsigned int count, int flags) {
  FAIL_ERRNO(eventfd);
  return real_eventfd(count, flags);
}

int socket(int domain, int type, int protocol) {
  FAIL_ERRNO(socket);
  return real_socket(domain, type, protocol);
}

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  FAIL_ERRNO(connect);
  return real_connect(fd, addr, len);
}

int stat(const char* restrict path, struct stat* restrict st) {
  FAIL_ERRNO(stat);
  return real_stat(path, st);
}

int lstat(const char* restrict path, struct stat* restrict st) {
  FAIL_ERRNO(lstat);
  return real_lstat(path, st);
}

int fstat(int fd, struct stat* st) {
  FAIL_ERRNO(fstat);
  return real_fstat(fd, st);
}

int unlink(const char* path) {
  FAIL_ERRNO(unlink);
  return real_unlink(path);
}

int rename(const char* from, const char* to) {
  FAIL_ERRNO(rename);
  return real_rename(from, to);
}

// Counted as rename, as openat is counted as open.
int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  FAIL_ERRNO(rename);
  return real_renameat(from_dir, from, to_dir, to);
}

int fsync(int fd) {
  FAIL_ERRNO(fsync);
  return real_fsync(fd);
}

int syncfs(int fd) {
  FAIL_ERRNO(syncfs);
  return real_syncfs(fd);
}

int flock(int fd, int op) {
  FAIL_ERRNO(flock);
  return real_flock(fd, op);
}

int mkdir(const char* path, mode_t mode) {
  FAIL_ERRNO(mkdir);
  return real_mkdir(path, mode);
}

int mkdirat(int dir, const char* path, mode_t mode) {
  FAIL_ERRNO(mkdir);
  return real_mkdirat(dir, path, mode);
}

int chmod(const char* path, mode_t mode) {
  FAIL_ERRNO(chmod);
  return real_chmod(path, mode);
}

int mkostemp(char* tmpl, int flags) {
  FAIL_ERRNO(mkostemp);
  return real_mkostemp(tmpl, flags);
}

int mkostemp64(char* tmpl, int flags) {
  FAIL_ERRNO(mkostemp);
  return real_mkostemp64(tmpl, flags);
}

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (shouldFail(F_mmap, CALLER)) {
    errno = g_cfg.err;
    return MAP_FAILED;
  }
  if (real_mmap == NULL) return (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
  return real_mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
  FAIL_ERRNO(munmap);
  if (real_munmap == NULL) return (int)syscall(SYS_munmap, addr, len);
  return real_munmap(addr, len);
}

// The adapter's spawn looks this up by name (dlsym) and asks it before each
// raw step, with the step's call name; the errno returned fails the step.
// For every step after the clone it runs in the child, which shares the
// adapter's memory while the parent thread sleeps: the counting path is
// atomics and raw calls only, as everywhere here.
__attribute__((visibility("default"))) int tavisk_fault_spawn_step(const char* step) {
  for (int i = 0; i < F_COUNT; ++i) {
    if (sameText(step, kFuncs[i])) {
      t_no_backtrace = 1;
      const int fail = shouldFail(i, CALLER);
      t_no_backtrace = 0;
      return fail ? g_cfg.err : 0;
    }
  }
  return 0;
}

int pidfd_open(pid_t pid, unsigned int flags) {
  FAIL_ERRNO(pidfd_open);
  return real_pidfd_open(pid, flags);
}

int pidfd_send_signal(int pidfd, int sig, siginfo_t* info, unsigned int flags) {
  FAIL_ERRNO(pidfd_send_signal);
  return real_pidfd_send_signal(pidfd, sig, info, flags);
}

int kill(pid_t pid, int sig) {
  FAIL_ERRNO(kill);
  return real_kill(pid, sig);
}

// pthread_create and sigwait return the error number.
int pthread_create(pthread_t* restrict tid, const pthread_attr_t* restrict attr, void* (*start)(void*),
                   void* restrict arg) {
  if (shouldFail(F_pthread_create, CALLER)) return g_cfg.err;
  return real_pthread_create(tid, attr, start, arg);
}

int sigwait(const sigset_t* restrict set, int* restrict sig) {
  if (shouldFail(F_sigwait, CALLER)) return g_cfg.err;
  return real_sigwait(set, sig);
}
