// WriteAll/SendAll through pipes and sockets with short writes, EINTR and a
// vanished reader; ReadFile's contents and failures, and a FIFO whose open
// and read are interrupted by signals.
#include "common/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "common/fd.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

std::atomic<int> g_signals{0};
void countSignal(int) { g_signals.fetch_add(1); }

// Installs a SIGUSR1 handler without SA_RESTART for a scope, so that a
// blocking call in a thread that receives it fails with EINTR (or returns
// short) instead of being restarted.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = countSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The system call that thread `tid` is blocked in, from /proc; -1 when it
// runs or cannot be read.
long blockedIn(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  try {
    return std::stol(first);
  } catch (...) {
    return -1;
  }
}

// Waits (bounded) until `tid` sits in system call `nr`.
bool waitBlockedIn(pid_t tid, long nr) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (blockedIn(tid) == nr) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST(WriteAll, WholeBufferThroughShortWritesAndSignals) {
  InterruptingSignal sig;
  const std::string data = pattern(1 << 20);
  for (bool send : {false, true}) {  // SendAll falls back to write on a pipe
    SCOPED_TRACE(send ? "SendAll" : "WriteAll");
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd r(p[0]);
    UniqueFd w(p[1]);
    ::fcntl(w.get(), F_SETPIPE_SZ, 4096);  // one page: many short writes
    g_signals = 0;
    std::atomic<pid_t> tid{0};
    std::atomic<pthread_t> writer_id{};
    Error err = Error::New("not run");
    std::thread writer([&] {
      writer_id = ::pthread_self();
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      err = send ? SendAll(w.get(), data) : WriteAll(w.get(), data);
      w.reset();  // a writer that gave up ends the reader's loop
    });
    while (tid == 0) std::this_thread::yield();
    // Signals reach the writer both after it has written part of a call
    // (a short count) and while it waits in a call that has written
    // nothing yet (EINTR): the pipe stays full in between.
    auto interrupt = [&] {
      const int before = g_signals;
      ::pthread_kill(writer_id, SIGUSR1);
      while (g_signals == before) std::this_thread::yield();
    };
    std::string got;
    char buf[1000];  // smaller than the pipe: the writer is always ahead
    int reads = 0;
    int eintr_shots = 0;
    for (;;) {
      ssize_t n = ::read(r.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (++reads % 16 != 0 || got.size() + 8192 > data.size()) continue;
      interrupt();
      if (waitBlockedIn(tid, SYS_write)) {
        interrupt();
        ++eintr_shots;
      }
    }
    writer.join();
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_TRUE(got == data);
    EXPECT_GT(eintr_shots, 0);
  }
}

TEST(WriteAll, FailuresNameTheCallAndPath) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd r(p[0]), w(p[1]);
  r.reset();  // a vanished reader; SIGPIPE is ignored in the tests
  EXPECT_EQ(WriteAll(w.get(), "x").message(), "write: broken pipe");
  EXPECT_EQ(WriteAll(w.get(), "x", "/some/file").message(), "write /some/file: broken pipe");
  EXPECT_EQ(SendAll(w.get(), "x").message(), "write: broken pipe");
  EXPECT_EQ(WriteAll(-1, "x").message(), "write: bad file descriptor");
  EXPECT_TRUE(WriteAll(-1, "").ok());  // nothing to write, nothing called
}

// A closed peer raises SIGPIPE on write(2); SendAll must not. The signal is
// blocked here so that it stays pending (even while ignored) and can be
// observed.
TEST(SendAll, NoSigpipeOnAClosedSocket) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &old), 0);
  auto pending = [&] {
    sigset_t set;
    sigpending(&set);
    return sigismember(&set, SIGPIPE) == 1;
  };
  auto consume = [&] {
    const timespec zero{};
    while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  };
  consume();
  for (bool send : {true, false}) {
    SCOPED_TRACE(send ? "SendAll" : "WriteAll");
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd a(sv[0]), b(sv[1]);
    b.reset();
    Error e = send ? SendAll(a.get(), "frame") : WriteAll(a.get(), "frame");
    EXPECT_EQ(e.message(), "write: broken pipe");
    EXPECT_EQ(pending(), !send);
    consume();
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(SendAll, ReachesTheSocketPeer) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  const std::string data = pattern(300000);  // beyond the socket buffer
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(b.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(SendAll(a.get(), data).ok());
  ::shutdown(a.get(), SHUT_WR);
  reader.join();
  EXPECT_TRUE(got == data);
}

TEST(ReadFile, ContentsAndFailures) {
  testkit::TempDir dir;
  const std::string big = pattern(200000);  // several buffers
  testkit::WriteFile(dir.Join("empty"), "");
  testkit::WriteFile(dir.Join("big"), big);
  testkit::WriteFile(dir.Join("file"), "x");
  testkit::WriteFile(dir.Join("secret"), "x", 0);
  ::mkdir(dir.Join("dir").c_str(), 0755);

  auto empty = ReadFile(dir.Join("empty"));
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
  auto whole = ReadFile(dir.Join("big"));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_TRUE(*whole == big);

  struct Case {
    std::string path;
    std::string message;
    bool missing;
  } cases[] = {
      {dir.Join("absent"), "open " + dir.Join("absent") + ": no such file or directory", true},
      {dir.Join("no/such/dir"), "open " + dir.Join("no/such/dir") + ": no such file or directory", true},
      {"", "open : no such file or directory", true},
      {dir.Join("file/below"), "open " + dir.Join("file/below") + ": not a directory", false},
      {dir.Join("dir"), "read " + dir.Join("dir") + ": is a directory", false},
      {dir.Join("secret"), "open " + dir.Join("secret") + ": permission denied", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.path == dir.Join("secret") && ::geteuid() == 0) continue;  // root reads anything
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(Is(got.error(), ErrNotExist), c.missing);
  }
}

// Opening a FIFO waits for a writer and reading it waits for data; a signal
// in either wait is retried, not reported.
TEST(ReadFile, RetriesOpenAndReadInterruptedBySignals) {
  InterruptingSignal sig;
  testkit::TempDir dir;
  const std::string fifo = dir.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  g_signals = 0;
  std::atomic<pid_t> tid{0};
  std::atomic<pthread_t> thread_id{};
  std::atomic<bool> done{false};
  Result<std::string> got = Error::New("not run");
  std::thread reader([&] {
    thread_id = ::pthread_self();
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    got = ReadFile(fifo);
    done = true;
  });
  while (tid == 0) std::this_thread::yield();
  auto interrupt = [&] {
    const int before = g_signals;
    ::pthread_kill(thread_id, SIGUSR1);
    while (g_signals == before) std::this_thread::yield();
  };
  // A reader that gave up leaves the FIFO without one: the non-blocking
  // open then fails (ENXIO) instead of waiting.
  UniqueFd w;
  if (waitBlockedIn(tid, SYS_openat)) {
    interrupt();
    if (waitBlockedIn(tid, SYS_openat)) w.reset(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  EXPECT_TRUE(w.valid());
  if (w.valid() && waitBlockedIn(tid, SYS_read)) {
    interrupt();
    EXPECT_TRUE(waitBlockedIn(tid, SYS_read));
    EXPECT_TRUE(WriteAll(w.get(), "version 1\n").ok());
  }
  w.reset();
  if (!done) UniqueFd release(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  reader.join();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "version 1\n");
  EXPECT_EQ(g_signals.load(), 2);
}

// Each wrapper's failure names its call (and the path given) exactly as a
// call site building the error by hand did.
TEST(SysWrappers, FailuresNameTheCallAndPath) {
  char buf[8];
  char tmpl[] = "/nonexistent-dir/aXXXXXX";
  // Arguments that are valid but for the descriptor: a checker that looks
  // at the others first (qemu-user does) would report them instead.
  const timeval tv{};
  const sockaddr_un addr{.sun_family = AF_UNIX, .sun_path = "x"};
  const struct {
    Error err;
    std::string want;
  } cases[] = {
      {sys::Open("/nonexistent-dir/x", O_RDONLY | O_CLOEXEC).error(),
       "open /nonexistent-dir/x: no such file or directory"},
      {sys::OpenAt(AT_FDCWD, "/nonexistent-dir/x", O_RDONLY | O_CLOEXEC, "shown").error(),
       "open shown: no such file or directory"},
      {sys::Mkostemp(tmpl, O_CLOEXEC, "/nonexistent-dir/aXXXXXX").error(),
       "mkostemp /nonexistent-dir/aXXXXXX: no such file or directory"},
      {sys::Mmap(nullptr, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0).error(), "mmap: invalid argument"},
      {sys::Fstat(-1, "p").error(), "fstat p: bad file descriptor"},
      {sys::Read(-1, buf, sizeof buf).error(), "read: bad file descriptor"},
      {sys::Read(-1, buf, sizeof buf, "p").error(), "read p: bad file descriptor"},
      {sys::Fsync(-1, "p"), "fsync p: bad file descriptor"},
      {sys::Syncfs(-1, "p"), "syncfs p: bad file descriptor"},
      {sys::Close(UniqueFd(-1), "p"), "close p: bad file descriptor"},
      {sys::Chmod("/nonexistent-dir/x", 0644), "chmod /nonexistent-dir/x: no such file or directory"},
      {sys::Fchmod(-1, 0644, "p"), "chmod p: bad file descriptor"},
      {sys::RenameAt(AT_FDCWD, "/nonexistent-dir/x", AT_FDCWD, "/nonexistent-dir/y", "d/y"),
       "rename d/y: no such file or directory"},
      {sys::Flock(-1, LOCK_EX, "p"), "flock p: bad file descriptor"},
      {sys::Socket(-1, SOCK_STREAM, 0).error(), "socket: address family not supported by protocol"},
      {sys::SetSockOpt(-1, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv), "setsockopt: bad file descriptor"},
      {sys::Bind(-1, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), "bind: bad file descriptor"},
      {sys::Listen(-1, 1), "listen: bad file descriptor"},
      {sys::SetNonBlocking(-1), "fcntl O_NONBLOCK: bad file descriptor"},
      {sys::EventFd(0, -1).error(), "eventfd: invalid argument"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.message(), c.want);
}

TEST(SysWrappers, SuccessHandsBackTheDescriptorAndValue) {
  Result<UniqueFd> fd = sys::Open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  Result<struct stat> st = sys::Fstat(fd->get(), "/dev/null");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(S_ISCHR(st->st_mode));
  char buf[4];
  Result<size_t> n = sys::Read(fd->get(), buf, sizeof buf, "/dev/null");
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(sys::SetNonBlocking(fd->get()).ok());
  EXPECT_NE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_TRUE(sys::Close(std::move(*fd), "/dev/null").ok());
}

}  // namespace
}  // namespace tavisk
