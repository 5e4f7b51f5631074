#include "process/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "process/run.h"
#include "testutil/kit.h"

namespace tavisk {
namespace {

// The seam's state: fail the `n`th call of step `step` with `err`. Written
// by the child too (it shares this memory while the parent sleeps), so the
// hook is as raw as the child: no sanitizer hook, no library call.
struct {
  const char* step;
  int n;
  int err;
  int seen;
} g_fault;

__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) int failNth(const char* step) {
  const char* want = g_fault.step;
  for (; *want != '\0' && *want == *step; ++want, ++step) {
  }
  if (*want != *step) return 0;
  return ++g_fault.seen == g_fault.n ? g_fault.err : 0;
}

// Sets the seam for one test and clears it on every way out.
class ScopedFault {
 public:
  ScopedFault(const char* step, int n, int err) {
    g_fault = {step, n, err, 0};
    SetSpawnFaultForTesting(failNth);
  }
  ~ScopedFault() { SetSpawnFaultForTesting(nullptr); }
  ScopedFault(const ScopedFault&) = delete;
  ScopedFault& operator=(const ScopedFault&) = delete;
};

bool hasChildren() {
  siginfo_t info{};
  return !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD);
}

size_t openFds() { return testkit::ListDir("/proc/self/fd").size(); }

TEST(SpawnTest, EachFailedStepNamesItsCallAndLeavesNothing) {
  struct Case {
    const char* step;
    int n;
    int err;
    const char* named;  // the call the error names
    bool own_group;
  };
  const Case cases[] = {
      {"rt_sigprocmask", 1, EINVAL, "rt_sigprocmask", false},  // the parent's blocking mask
      {"clone", 1, EAGAIN, "clone", false},
      {"prctl", 1, EINVAL, "prctl PR_SET_PDEATHSIG", false},
      {"getppid", 1, ESRCH, "getppid", false},
      {"setpgid", 1, EPERM, "setpgid", true},
      {"open", 1, EMFILE, "open /dev/null", false},
      {"dup3", 1, EBADF, "dup3", false},
      {"dup3", 3, EMFILE, "dup3", false},  // standard error
      {"close_range", 1, EINVAL, "close_range", false},
      {"rt_sigprocmask", 2, EINVAL, "rt_sigprocmask", false},  // the child's empty mask
      {"execve", 1, E2BIG, "execve", false},
  };
  ASSERT_FALSE(hasChildren());
  testkit::TempDir dir;
  const std::string marker = dir.Join("ran");
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "touch " + marker};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.step) + " #" + std::to_string(c.n));
    const size_t fds = openFds();
    spec.own_group = c.own_group;
    {
      ScopedFault fault(c.step, c.n, c.err);
      Result<SpawnedChild> s = Spawn(spec);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), SysError(c.named, "/bin/sh", c.err).message());
      EXPECT_EQ(g_fault.seen, c.n);
    }
    EXPECT_FALSE(testkit::PathExists(marker));
    EXPECT_FALSE(hasChildren());
    EXPECT_EQ(openFds(), fds);
  }
  // A seam that lets every step run: the program runs.
  ScopedFault fault("execve", 2, EIO);
  ProcessOutcome o = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(o.start_error.ok()) << o.start_error.message();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(g_fault.seen, 1);
  EXPECT_TRUE(testkit::PathExists(marker));
}

// Whether /proc/self/stat shows this process's own pid, the condition for
// Spawn to try a PID namespace at all.
bool procShowsOwnPid() {
  const std::string stat = testkit::ReadFileOrEmpty("/proc/self/stat");
  return !stat.empty() && std::stol(stat) == ::getpid();
}

TEST(SpawnTest, RefusedNamespaceFallsBackToOwnGroup) {
  // A clone refused with CLONE_NEWPID is tried again without it; a clone
  // that fails for another reason is the start's failure.
  if (!procShowsOwnPid()) GTEST_SKIP() << "/proc shows another PID namespace: none is tried";
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "exit 0"};
  spec.pid_namespace = true;
  {
    ScopedFault fault("clone", 1, EPERM);
    Result<SpawnedChild> s = Spawn(spec);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(g_fault.seen, 2);
    EXPECT_FALSE(s->in_pid_namespace);
    EXPECT_EQ(s->namespace_error.message(), "clone CLONE_NEWPID: operation not permitted");
    s->child.Finish();
  }
  ScopedFault fault("clone", 1, EAGAIN);
  Result<SpawnedChild> s = Spawn(spec);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "clone /bin/sh: resource temporarily unavailable");
  EXPECT_FALSE(hasChildren());
}

}  // namespace
}  // namespace tavisk
