#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "common/text.h"
#include "process/env.h"
#include "process/run.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

ProcessSpec shell(const std::string& script) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  return spec;
}

std::set<std::string> lines(const std::string& s) {
  std::set<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.insert(l);
  return out;
}

// True when `pid` is no longer a child of this process waiting to be reaped.
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

TEST(CapBufferTest, WriteRule) {
  struct Case {
    int64_t limit;
    std::vector<std::string> writes;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {4, {"ab", "cd"}, "abcd", false},  // exactly the limit
      {4, {"ab", "cde"}, "abcd", true},  // one byte more, split
      {4, {"abcd", "e"}, "abcd", true},  // one byte more after full
      {4, {"abcd", ""}, "abcd", false},  // an empty write on a full buffer
      {0, {"x"}, "", true},
      {0, {""}, "", false},
      {-1, {"x"}, "", true},
      {10, {"abc", "", "def"}, "abcdef", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    capBuffer b(c.limit);
    for (const auto& w : c.writes) EXPECT_EQ(b.Write(w), w.size());
    EXPECT_EQ(b.Bytes(), c.want);
    EXPECT_EQ(b.truncated(), c.truncated);
  }
}

// Output of a megabyte and more moves from the heap to a large block on
// the way: what is held must stay byte for byte what was written, and the
// limit must hold across the move.
TEST(CapBufferTest, LargeCapturesKeepEveryByte) {
  constexpr size_t kMiB = 1024 * 1024;
  struct Case {
    const char* name;
    int64_t limit;
    size_t total;  // bytes written
    size_t chunk;  // bytes per write
    bool in_block;
  };
  const Case cases[] = {
      {"small, heap", 4 * kMiB, 60000, 4096, false},
      {"past the small size, heap", 4 * kMiB, 700000, 65536, false},
      {"exactly the heap size", 4 * kMiB, kMiB, 65536, false},
      {"one byte past the heap size", 4 * kMiB, kMiB + 1, 65536, true},
      {"one write across the heap size", 4 * kMiB, 3 * kMiB, 3 * kMiB, true},
      {"odd writes up to the block size", 4 * kMiB, 4 * kMiB, 65521, true},
      {"past the limit", 4 * kMiB, 4 * kMiB + 70000, 65536, true},
      {"a limit below the heap size", 300000, 500000, 65536, false},
      {"a limit above the block size", 6 * kMiB, 5 * kMiB, 65536, false},
  };
  // No period divides the chunk sizes: a byte in the wrong place shows.
  std::string data(5 * kMiB, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  MemoryPolicy memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capBuffer b(c.limit, &memory);
    for (size_t off = 0; off < c.total; off += c.chunk) {
      const std::string_view piece = std::string_view(data).substr(off, std::min(c.chunk, c.total - off));
      ASSERT_EQ(b.Write(piece), piece.size());
    }
    const size_t held = std::min<size_t>(c.total, static_cast<size_t>(c.limit));
    EXPECT_EQ(b.InBlock(), c.in_block);
    EXPECT_EQ(b.truncated(), c.total > held);
    ASSERT_EQ(b.Bytes().size(), held);
    EXPECT_TRUE(b.Bytes() == std::string_view(data).substr(0, held));
    // A move takes the storage along (a capBuffer cannot be copied).
    static_assert(!std::is_copy_constructible_v<capBuffer> && !std::is_copy_assignable_v<capBuffer>);
    capBuffer moved(std::move(b));
    EXPECT_EQ(moved.InBlock(), c.in_block);
    const std::string taken = moved.Take();
    EXPECT_TRUE(taken == std::string_view(data).substr(0, held));
    EXPECT_TRUE(moved.Bytes().empty());
    EXPECT_FALSE(moved.InBlock());
    EXPECT_EQ(moved.truncated(), c.total > held);
  }
}

// Without a memory policy to lend it blocks, a capture of megabytes stays
// in its string, every byte of it.
TEST(CapBufferTest, WithoutBlocksLargeCapturesStayInTheString) {
  const std::string data(3 * 1024 * 1024 + 5, 'z');
  capBuffer b(4 * 1024 * 1024);
  for (size_t off = 0; off < data.size(); off += 65536) b.Write(std::string_view(data).substr(off, 65536));
  EXPECT_FALSE(b.InBlock());
  EXPECT_EQ(b.Bytes().size(), data.size());
  EXPECT_TRUE(b.Take() == data);
}

TEST(RunProcessTest, ExitStatusAndStreams) {
  ProcessSpec spec = shell("printf out; printf err >&2; exit 7");
  ProcessOutcome o = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(o.start_error.ok()) << o.start_error.message();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_EQ(o.out.Bytes(), "out");
  EXPECT_EQ(o.err.Bytes(), "err");
  EXPECT_FALSE(o.kill_sent);
  EXPECT_FALSE(o.grace_overrun);

  o = RunProcess(Context::Background(), shell("kill -9 $$"));
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.term_signal, SIGKILL);
}

TEST(RunProcessTest, MergeOutput) {
  ProcessSpec spec = shell("printf a; printf b >&2; printf c");
  spec.merge_output = true;
  ProcessOutcome o = RunProcess(Context::Background(), spec);
  EXPECT_EQ(o.out.Bytes(), "abc");
  EXPECT_EQ(o.err.Bytes(), "");
}

TEST(RunProcessTest, StandardInput) {
  std::string big(1 << 20, 'x');  // far beyond a pipe's 64 KiB
  big[12345] = '\0';
  struct Case {
    std::string name;
    bool has_stdin;
    std::string data;
    std::string script;
    std::string want_out;
  };
  const Case cases[] = {
      {"fed then end of file", true, "line1\nline2", "cat; echo EOF", "line1\nline2EOF\n"},
      {"null device", false, "", "cat; echo EOF", "EOF\n"},
      {"big input counted", true, big, "wc -c", "1048576\n"},
      {"exits without reading", true, big, "echo bye", "bye\n"},
      {"closes its end early", true, big, "exec 0<&-; echo closed", "closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.has_stdin = c.has_stdin;
    spec.stdin_data = c.data;
    ProcessOutcome o = RunProcess(Context::Background(), spec);
    ASSERT_TRUE(o.start_error.ok()) << o.start_error.message();
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.exit_code, 0);
    EXPECT_EQ(o.out.Bytes(), c.want_out);
  }
}

TEST(RunProcessTest, CaptureLimit) {
  ProcessSpec spec = shell("head -c 100000 /dev/zero; head -c 70000 /dev/zero >&2");
  ProcessOutcome o = RunProcess(Context::Background(), spec, RunLimits{.capture_limit = 65536});
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.out.Bytes().size(), 65536u);
  EXPECT_TRUE(o.out.truncated());
  EXPECT_EQ(o.err.Bytes().size(), 65536u);
  EXPECT_TRUE(o.err.truncated());
}

TEST(RunProcessTest, SpawnFailures) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("noexec"), "#!/bin/sh\necho hi\n", 0644);
  const std::string paths[] = {dir.Join("absent"), dir.Join("noexec"), dir.path()};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    ProcessSpec spec;
    spec.path = p;
    spec.argv = {"x"};
    ProcessOutcome o = RunProcess(Context::Background(), spec);
    ASSERT_FALSE(o.start_error.ok());
    EXPECT_NE(o.start_error.message().find(p), std::string::npos) << o.start_error.message();
  }
  ProcessSpec spec;
  spec.path = dir.Join("absent");
  spec.argv = {"x"};
  EXPECT_NE(RunProcess(Context::Background(), spec).start_error.message().find("no such file or directory"),
            std::string::npos);
}

TEST(RunProcessTest, NulBytesAreRefusedNotCut) {
  // "a\0b" would reach the program as "a": nothing must start.
  testkit::TempDir dir;
  const std::string marker = dir.Join("ran");
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    ProcessSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", "touch " + marker};
    if (which == 0) spec.argv.push_back(std::string("a\0b", 3));
    if (which == 1) spec.env = {std::string("X=a\0b", 5)};
    ProcessOutcome o = RunProcess(Context::Background(), spec);
    ASSERT_FALSE(o.start_error.ok());
    // The message shows the whole argument, past its NUL.
    const std::string want = which == 0 ? R"(argument "a\x00b" contains a NUL byte)" : "NUL byte";
    EXPECT_NE(o.start_error.message().find(want), std::string::npos) << o.start_error.message();
    EXPECT_FALSE(testkit::PathExists(marker));
  }
}

TEST(RunProcessTest, ContextEndedBeforeStart) {
  testkit::TempDir dir;
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  h.Cancel();
  ProcessOutcome o = RunProcess(ctx, shell("touch " + dir.Join("ran")));
  EXPECT_TRUE(Is(o.start_error, ErrCanceled));
  EXPECT_FALSE(testkit::PathExists(dir.Join("ran")));
}

TEST(RunProcessTest, ContextEndKillsChildOnly) {
  testkit::TempDir dir;
  // The shell waits on a background sleep that holds no pipe; only the shell
  // is killed, so the sleep lives on (and is ended here by its pid).
  ProcessSpec spec = shell("sleep 30 >/dev/null 2>&1 & echo $! > " + dir.Join("bg") + "; echo $$; exec sleep 30");
  CancelHandle h;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300), &h);
  ProcessOutcome o = RunProcess(ctx, spec);
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.term_signal, SIGKILL);
  EXPECT_TRUE(o.kill_sent);
  EXPECT_TRUE(Is(o.ctx_err, ErrDeadlineExceeded));
  EXPECT_FALSE(o.grace_overrun);
  pid_t child = static_cast<pid_t>(std::stol(std::string(o.out.Bytes())));
  EXPECT_TRUE(reaped(child));
  pid_t bg = static_cast<pid_t>(std::stol(testkit::ReadFileOrEmpty(dir.Join("bg"))));
  EXPECT_EQ(::kill(bg, 0), 0) << "the background process must not be signalled";
  ::kill(bg, SIGKILL);
}

TEST(RunProcessTest, GraceClosesPipesHeldByBackgroundProcess) {
  testkit::TempDir dir;
  ProcessSpec spec = shell("sleep 30 & echo $! > " + dir.Join("bg") + "; echo $$; exit 3");
  ProcessOutcome o = RunProcess(Context::Background(), spec, RunLimits{.grace = std::chrono::milliseconds(300)});
  pid_t bg = static_cast<pid_t>(std::stol(testkit::ReadFileOrEmpty(dir.Join("bg"))));
  ::kill(bg, SIGKILL);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exit_code, 3);
  EXPECT_TRUE(o.grace_overrun);
  EXPECT_FALSE(o.kill_sent);
  EXPECT_TRUE(reaped(static_cast<pid_t>(std::stol(std::string(o.out.Bytes())))));
}

// A shell line that starts `cmd` (a prefix such as "setsid", or empty)
// with a background process that writes its pid, as this process sees it
// (in a PID namespace $$ says 1), to `file` and then sleeps 30 s holding
// no pipe; the line goes on once the file exists.
std::string helper(const std::string& cmd, const std::string& file) {
  return cmd + " sh -c 'read -r p _ < /proc/self/stat; echo $p > " + file + ".tmp; mv " + file + ".tmp " + file +
         "; exec sleep 30' </dev/null >/dev/null 2>&1 & while [ ! -e " + file + " ]; do sleep 0.01; done; ";
}

pid_t pidIn(const std::string& file) {
  const std::string text = testkit::ReadFileOrEmpty(file);
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(RunProcessTest, AGroupEndsWithItsRun) {
  // A helper in the child's group is killed when the run ends, however it
  // ends; one that left the group with setsid is not. A leader that exits
  // is kept as a zombie until then, so the group's id stays ours.
  struct Case {
    const char* name;
    const char* setsid;
    const char* tail;
    std::chrono::milliseconds deadline;
    bool helper_ends;
  } cases[] = {
      {"exit 0", "", "exit 0", std::chrono::seconds(60), true},
      {"deadline", "", "exec sleep 30", std::chrono::milliseconds(300), true},
      {"setsid, exit 0", "setsid", "exit 0", std::chrono::seconds(60), false},
      {"setsid, deadline", "setsid", "exec sleep 30", std::chrono::milliseconds(300), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    ProcessSpec spec = shell(helper(c.setsid, dir.Join("h")) + "echo $$; " + c.tail);
    spec.own_group = true;
    CancelHandle h;
    Context ctx = Context::WithTimeout(Context::Background(), c.deadline, &h);
    ProcessOutcome o = RunProcess(ctx, spec);
    const pid_t helper_pid = pidIn(dir.Join("h"));
    ASSERT_GT(helper_pid, 1);
    EXPECT_TRUE(reaped(static_cast<pid_t>(std::stol(std::string(o.out.Bytes())))));
    // SIGKILL went out before RunProcess returned; the helper, no child of
    // ours, is gone once its new parent has reaped it.
    EXPECT_EQ(testkit::WaitProcessEnded(helper_pid, std::chrono::seconds(10)), c.helper_ends);
    ::kill(helper_pid, SIGKILL);
  }
}

TEST(RunningGroupsTest, KillAllEndsTheGroupsInFlightAndThoseStartedLater) {
  testkit::TempDir dir;
  RunningGroups groups;
  ProcessSpec spec = shell(helper("", dir.Join("h")) + "exec sleep 30");
  spec.own_group = true;
  spec.groups = &groups;
  Result<SpawnedChild> s = Spawn(spec);
  ASSERT_TRUE(s.ok()) << s.error().message();
  // Ready once the helper has recorded itself.
  ASSERT_TRUE(testkit::WaitPidFile(dir.Join("h"), std::chrono::seconds(10)) > 0);
  groups.KillAll();
  ASSERT_TRUE(s->child.Reap(true));
  EXPECT_EQ(s->child.term_signal(), SIGKILL);
  const pid_t helper_pid = pidIn(dir.Join("h"));
  EXPECT_TRUE(testkit::WaitProcessEnded(helper_pid, std::chrono::seconds(10)));
  ::kill(helper_pid, SIGKILL);
  s->child.Finish();

  // Closed by KillAll: a group that starts afterwards is killed at once.
  spec = shell("exec sleep 30");
  spec.own_group = true;
  spec.groups = &groups;
  Result<SpawnedChild> late = Spawn(spec);
  ASSERT_TRUE(late.ok()) << late.error().message();
  ASSERT_TRUE(late->child.Reap(true));
  EXPECT_EQ(late->child.term_signal(), SIGKILL);
}

TEST(RunProcessTest, ANamespaceEndsWithItsFirstProcess) {
  // Process 1 of its own namespace, where the adapter may make one: the
  // exit status is the script's, and a helper that left the group with
  // setsid still ends with it.
  testkit::TempDir dir;
  ProcessSpec spec = shell(helper("setsid", dir.Join("h")) + "echo $$; exit 7");
  spec.pid_namespace = true;
  Result<SpawnedChild> s = Spawn(spec);
  ASSERT_TRUE(s.ok()) << s.error().message();
  if (!s->in_pid_namespace) GTEST_SKIP() << "no PID namespace here: " << s->namespace_error.message();
  capBuffer out(INT64_MAX), err(INT64_MAX);
  ProcessOutcome o = RunSpawned(Context::Background(), spec, &*s, &out, &err);
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_EQ(out.Bytes(), "1\n");
  const pid_t helper_pid = pidIn(dir.Join("h"));
  ASSERT_GT(helper_pid, 1);
  EXPECT_TRUE(testkit::WaitProcessEnded(helper_pid, std::chrono::seconds(10)));
  ::kill(helper_pid, SIGKILL);

  // A script killed by a signal from outside reports it.
  spec = shell("echo $$; exec sleep 30");
  spec.pid_namespace = true;
  CancelHandle h;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300), &h);
  ProcessOutcome k = RunProcess(ctx, spec);
  EXPECT_FALSE(k.exited);
  EXPECT_EQ(k.term_signal, SIGKILL);
  EXPECT_EQ(k.out.Bytes(), "1\n");
  EXPECT_FALSE(k.namespace_error) << k.namespace_error.message();
}

// Runs `f` on a thread of its own on which close_range fails with ENOSYS,
// as on kernels before 5.9. The seccomp filter belongs to that thread and
// the children it starts, and ends with them. Returns 0, or the errno of
// prctl when the filter cannot be set (and then `f` does not run).
template <typename F>
int withoutCloseRange(F f) {
  int refused = 0;
  std::thread t([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      refused = errno;
      return;
    }
    f();
  });
  t.join();
  return refused;
}

TEST(RunProcessTest, NoDescriptorsInherited) {
  // Without O_CLOEXEC on purpose: only the close-from step keeps it out.
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_fd.valid());
  UniqueFd leak(::fcntl(null_fd.get(), F_DUPFD, 50));
  ASSERT_TRUE(leak.valid());
  UniqueFd high(::fcntl(null_fd.get(), F_DUPFD, 100));
  ASSERT_TRUE(high.valid());
  ProcessSpec spec = shell("cd /proc/self/fd && for f in *; do echo $f; done");
  spec.has_stdin = true;
  spec.stdin_data = "x";
  auto check = [&] {
    ProcessOutcome o = RunProcess(Context::Background(), spec);
    std::set<std::string> fds = lines(std::string(o.out.Bytes()));
    // 0-2 and, at most, the directory the shell reads the list from.
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << o.out.Bytes();
    EXPECT_LE(fds.size(), 4u) << o.out.Bytes();
    EXPECT_EQ(fds.count(std::to_string(leak.get())) + fds.count(std::to_string(high.get())), 0u) << o.out.Bytes();
  };
  {
    SCOPED_TRACE("close_range");
    check();
  }
  {
    // Without close_range the descriptors are read from /proc/self/fd.
    SCOPED_TRACE("listing");
    if (const int refused = withoutCloseRange(check); refused != 0) {
      GTEST_SKIP() << "the listing path is not tested: no seccomp filter can hide close_range here ("
                   << std::strerror(refused) << "; qemu-user, for one, does not emulate seccomp)";
    }
  }
}

TEST(RunProcessTest, DefaultSignalStateInChild) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  struct sigaction ign {
  }, old_usr1{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ign, &old_usr1), 0);

  ProcessOutcome o =
      RunProcess(Context::Background(),
                 shell("while read l; do case $l in SigBlk*|SigIgn*) echo $l;; esac; done < /proc/self/status"));

  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(o.out.Bytes(), "SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n");
}

TEST(RunProcessTest, StandardStreamsClosedInAdapter) {
  // With 0-2 closed, new pipes land on 0-2; the child must still get its
  // own streams in the right places.
  int saved[3];
  for (int i = 0; i < 3; ++i) saved[i] = ::fcntl(i, F_DUPFD_CLOEXEC, 10);
  for (int i = 0; i < 3; ++i) ::close(i);
  ProcessSpec spec = shell("cat; echo E >&2");
  spec.has_stdin = true;
  spec.stdin_data = "in";
  ProcessOutcome o = RunProcess(Context::Background(), spec);
  for (int i = 0; i < 3; ++i) {
    ::dup2(saved[i], i);
    ::close(saved[i]);
  }
  EXPECT_EQ(o.out.Bytes(), "in");
  EXPECT_EQ(o.err.Bytes(), "E\n");
}

// A pipe end swapped for a descriptor that poll always reports ready and
// whose every transfer fails: /dev/null opened for reading cannot be
// written (EBADF), a directory cannot be read (EISDIR). Only EPIPE ends the
// input quietly and only end of file ends an output; these fail the run,
// and the child, killed, is reaped.
TEST(RunProcessTest, FailedReadOrWriteFailsTheRun) {
  struct Case {
    std::string name;
    std::string script;
    UniqueFd SpawnedChild::*end;
    const char* path;
    int flags;
    std::string want;
  };
  const Case cases[] = {
      {"input", "cat >/dev/null", &SpawnedChild::stdin_w, "/dev/null", O_RDONLY, "write stdin: bad file descriptor"},
      {"output", "exit 0", &SpawnedChild::stdout_r, "/", O_RDONLY | O_DIRECTORY, "read stdout: is a directory"},
      {"error output", "exit 0", &SpawnedChild::stderr_r, "/", O_RDONLY | O_DIRECTORY, "read stderr: is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessSpec spec = shell(c.script);
    spec.has_stdin = true;
    spec.stdin_data = "some input";
    Result<SpawnedChild> s = Spawn(spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    const pid_t pid = s->child.pid();
    ((*s).*c.end).reset(::open(c.path, c.flags | O_CLOEXEC));
    ASSERT_TRUE(((*s).*c.end).valid());
    capBuffer out(INT64_MAX), err(INT64_MAX);
    ProcessOutcome o = RunSpawned(Context::Background(), spec, &*s, &out, &err);
    EXPECT_EQ(o.run_error.message(), c.want);
    const Verdict v = ClassifyOutcome(o);
    EXPECT_EQ(v.failure.message(), c.want);
    EXPECT_TRUE(v.run_error.SameAs(o.run_error));
    EXPECT_TRUE(reaped(pid));
  }
}

// poll fails with EINVAL when it is handed more descriptors than
// RLIMIT_NOFILE allows. That is a failure of the run naming poll, not an
// overrun of the grace blamed on the child.
TEST(RunProcessTest, FailedPollFailsTheRun) {
  Result<SpawnedChild> s = Spawn(shell("exec sleep 30"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  const pid_t pid = s->child.pid();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 1;  // the run polls its two output pipes at least
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  capBuffer out(INT64_MAX), err(INT64_MAX);
  ProcessOutcome o = RunSpawned(Context::Background(), ProcessSpec{}, &*s, &out, &err);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(o.run_error.message(), "poll: invalid argument");
  EXPECT_EQ(ClassifyOutcome(o).failure.message(), "poll: invalid argument");
  EXPECT_FALSE(o.grace_overrun);
  EXPECT_TRUE(reaped(pid));
}

// A child that someone else has reaped cannot be waited for (ECHILD). That
// is an error of the run, never an exit with an invented status.
TEST(RunProcessTest, FailedWaitFailsTheRun) {
  Result<SpawnedChild> s = Spawn(shell("exit 3"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  if (s->child.pollFd() < 0) GTEST_SKIP() << "no pidfd on this kernel";
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PIDFD, static_cast<id_t>(s->child.pollFd()), &info, WEXITED), 0);
  capBuffer out(INT64_MAX), err(INT64_MAX);
  ProcessOutcome o = RunSpawned(Context::Background(), ProcessSpec{}, &*s, &out, &err);
  EXPECT_EQ(o.run_error.message(), "waitid: no child processes");
  EXPECT_EQ(s->child.wait_error().message(), "waitid: no child processes");
  EXPECT_FALSE(s->child.running());
  EXPECT_FALSE(o.exited);
  EXPECT_EQ(o.term_signal, 0);
  EXPECT_EQ(ClassifyOutcome(o).failure.message(), "waitid: no child processes");
}

// Records the child's pid from its first line, then throws, as
// std::bad_alloc would while a capture grows.
class throwingSink final : public OutputSink {
 public:
  size_t Write(std::string_view p) override {
    seen_.append(p);
    if (seen_.find('\n') == std::string::npos) return p.size();
    pid = static_cast<pid_t>(std::stol(seen_));
    throw std::runtime_error("sink failed");
  }
  pid_t pid = -1;

 private:
  std::string seen_;
};

TEST(RunProcessTest, ThrowingSinkLeavesNoChildBehind) {
  for (bool merged : {false, true}) {
    SCOPED_TRACE(merged);
    ProcessSpec spec = shell("echo $$; exec sleep 30");
    spec.merge_output = merged;
    throwingSink out;
    capBuffer err(0);
    EXPECT_THROW(RunProcess(Context::Background(), spec, &out, &err), std::runtime_error);
    ASSERT_GT(out.pid, 0);
    // Killed and reaped on the way out: neither running nor a zombie.
    EXPECT_TRUE(reaped(out.pid));
    EXPECT_EQ(::kill(out.pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(ChildTest, DroppedOrReplacedChildIsKilledAndReaped) {
  ProcessSpec spec = shell("exec sleep 30");
  pid_t dropped = -1;
  {
    Result<SpawnedChild> s = Spawn(spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    dropped = s->child.pid();
    ASSERT_FALSE(reaped(dropped));
  }
  EXPECT_TRUE(reaped(dropped));

  Result<SpawnedChild> a = Spawn(spec);
  Result<SpawnedChild> b = Spawn(spec);
  ASSERT_TRUE(a.ok() && b.ok());
  const pid_t first = a->child.pid(), second = b->child.pid();
  Child owner = std::move(a->child);
  EXPECT_FALSE(a->child.running()) << "a moved-from child owns nothing";
  owner = std::move(b->child);  // the first child is ended here
  EXPECT_TRUE(reaped(first));
  EXPECT_FALSE(reaped(second));
  owner.Kill();
  ASSERT_TRUE(owner.Reap(true));
  EXPECT_FALSE(owner.exited());
  EXPECT_EQ(owner.term_signal(), SIGKILL);
  EXPECT_TRUE(reaped(second));
}

TEST(LineSinkTest, AnyChunkingGivesTheSameLines) {
  // Lines of up to 6 bytes with their "\n"; a last line without one must
  // leave room for it.
  constexpr size_t kMax = 6;
  struct Case {
    std::string in;
    std::vector<std::string> lines;
    bool too_long;
  };
  const Case cases[] = {
      {"", {}, false},
      {"a\nb\n", {"a", "b"}, false},
      {"a\r\nb", {"a", "b"}, false},
      {"\n\r\n", {"", ""}, false},
      {"a\rb\n", {"a\rb"}, false},  // only a "\r" before "\n" goes
      {"12345\n", {"12345"}, false},
      {"12345", {"12345"}, false},
      {"123456", {}, true},
      {"ok\n123456\nafter\n", {"ok"}, true},
      {"ok\n1234\r\n", {"ok", "1234"}, false},
      {"ok\n12345\r\n", {"ok"}, true},  // the "\r" counts towards the line
  };
  for (const Case& c : cases) {
    for (size_t chunk = 1; chunk <= c.in.size() + 1; ++chunk) {
      SCOPED_TRACE(::testing::Message() << Quote(c.in) << " in chunks of " << chunk);
      std::vector<std::string> got;
      LineSink sink(kMax, [&got](std::string_view line) {
        got.emplace_back(line);
        return true;
      });
      for (size_t off = 0; off < c.in.size(); off += chunk) {
        std::string_view piece = std::string_view(c.in).substr(off, chunk);
        EXPECT_EQ(sink.Write(piece), piece.size());
      }
      sink.Finish();
      sink.Finish();
      EXPECT_EQ(got, c.lines);
      EXPECT_EQ(sink.too_long(), c.too_long);
    }
  }
}

TEST(LineSinkTest, StopsWhenTheCallbackSaysSoAndDropsTheRest) {
  std::vector<std::string> got;
  LineSink sink(1 << 20, [&got](std::string_view line) {
    got.emplace_back(line);
    return line != "stop";
  });
  const std::string rest(3 << 20, 'x');  // far past the line limit: still accepted
  EXPECT_EQ(sink.Write("a\nstop\nb\n"), 9u);
  EXPECT_EQ(sink.Write(rest), rest.size());
  sink.Finish();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "stop"}));
  EXPECT_FALSE(sink.too_long());
}

TEST(ClassifyOutcomeTest, OneReadingForEveryCaller) {
  auto exited = [](int code) {
    ProcessOutcome o;
    o.exited = true;
    o.exit_code = code;
    o.grace = kDefaultGrace;
    return o;
  };
  auto signaled = [](int sig) {
    ProcessOutcome o;
    o.term_signal = sig;
    return o;
  };
  auto killed = [](ProcessOutcome o) {
    o.kill_sent = true;
    o.ctx_err = ErrDeadlineExceeded;
    return o;
  };
  auto overrun = [](ProcessOutcome o, int ms) {
    o.grace_overrun = true;
    o.grace = std::chrono::milliseconds(ms);
    return o;
  };
  auto broken = [](ProcessOutcome o) {
    o.run_error = Error::New("read stdout: input/output error");
    return o;
  };
  ProcessOutcome not_started;
  not_started.start_error = Error::New("execve /x: no such file or directory");
  struct Case {
    std::string name;
    ProcessOutcome o;
    bool started;
    int status;
    std::string failure, cut_short;
  };
  const Case cases[] = {
      {"not started", std::move(not_started), false, 0, "execve /x: no such file or directory", ""},
      {"success", exited(0), true, 0, "", ""},
      {"exit code", exited(3), true, 3, "exit status 3", ""},
      {"signal", signaled(SIGHUP), true, -1, "signal: hangup", ""},
      {"killed at context end", killed(signaled(SIGKILL)), true, -1, "signal: killed: context deadline exceeded", ""},
      {"exit code after the kill", killed(exited(3)), true, 3, "signal: killed: context deadline exceeded", ""},
      {"exit 0 after the kill", killed(exited(0)), true, 0, "signal: killed: context deadline exceeded",
       "context deadline exceeded"},
      {"exit 0, output held open", overrun(exited(0), 5000), true, 0, "", "output streams still open 5s after exit"},
      {"exit 0, output held open, short grace", overrun(exited(0), 300), true, 0, "",
       "output streams still open 300ms after exit"},
      {"exit code, output held open", overrun(exited(2), 5000), true, 2, "exit status 2", ""},
      {"exit 0, output unread", broken(exited(0)), true, 0, "read stdout: input/output error", ""},
      {"exit code, output unread", broken(exited(3)), true, 3, "read stdout: input/output error", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Verdict v = ClassifyOutcome(c.o);
    EXPECT_EQ(v.started, c.started);
    if (c.started) {
      EXPECT_EQ(v.status, c.status);
    }
    EXPECT_EQ(v.failure.message(), c.failure);
    EXPECT_EQ(v.cut_short.message(), c.cut_short);
    EXPECT_EQ(v.run_error.ok(), !c.o.run_error);
  }
  EXPECT_TRUE(Is(ClassifyOutcome(killed(exited(0))).cut_short, ErrDeadlineExceeded));
}

TEST(DedupeEnvTest, LastEntryWinsInItsPlace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(DedupeEnv(V{}), V{});
  EXPECT_EQ(DedupeEnv(V{"PATH=/p", "HOME=/h", "LANG=C", "HOME=/h2", "TMPDIR=/t", "TMPDIR="}),
            (V{"PATH=/p", "LANG=C", "HOME=/h2", "TMPDIR="}));
  EXPECT_EQ(DedupeEnv(V{"A=1", "AB=2", "A=3"}), (V{"AB=2", "A=3"}));
}

TEST(LookPathTest, Rules) {
  testkit::TempDir d1, d2;
  testkit::WriteFile(d1.Join("plain"), "", 0644);  // not executable
  testkit::WriteFile(d2.Join("plain"), "", 0755);
  ASSERT_EQ(::mkdir(d1.Join("isdir").c_str(), 0755), 0);
  testkit::WriteFile(d2.Join("isdir"), "", 0755);
  testkit::WriteFile(d1.Join("both"), "", 0755);
  testkit::WriteFile(d2.Join("both"), "", 0755);
  const std::string path = d1.path() + ":" + d2.path();
  struct Case {
    std::string file, path_env, want;
    bool ok;
  };
  const Case cases[] = {
      {"plain", path, d2.Join("plain"), true},
      {"isdir", path, d2.Join("isdir"), true},
      {"both", path, d1.Join("both"), true},
      {"both", d2.path() + ":" + d1.path(), d2.Join("both"), true},
      {"absent", path, "", false},
      {"both", "", "", false},
      {"./rel/x", "", "./rel/x", true},
      {"/abs/missing", "", "/abs/missing", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " in " + c.path_env);
    Result<std::string> r = LookPath(c.file, c.path_env);
    ASSERT_EQ(r.ok(), c.ok) << r.error().message();
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(LookPathTest, RelativeDirectoryMatchFails) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("tool"), "", 0755);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // The temporary directory named relative to the current one.
  std::string rel;
  for (const char* p = cwd; *p; ++p) {
    if (*p == '/' && p[1] != '\0') rel += "../";
  }
  rel += dir.path().substr(1);
  ASSERT_TRUE(LookPath("tool", "/nonexistent:" + dir.path()).ok());
  Result<std::string> r = LookPath("tool", "/nonexistent:" + rel);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("relative to the current directory"), std::string::npos);
  // A later absolute match does not rescue it: the first match decides.
  EXPECT_FALSE(LookPath("tool", rel + ":" + dir.path()).ok());
}

}  // namespace
}  // namespace tavisk
