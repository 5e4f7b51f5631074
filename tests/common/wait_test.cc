#include "common/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/fd.h"

namespace tavisk {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

struct pipePair {
  UniqueFd r, w;
  pipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      r.reset(fds[0]);
      w.reset(fds[1]);
    }
  }
};

TEST(EventFdTest, SignalDrainAndTheInvalidOne) {
  Result<EventFd> made = EventFd::Make();
  ASSERT_TRUE(made.ok()) << made.error().message();
  const EventFd& ev = *made;
  EXPECT_NE(::fcntl(ev.fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(ev.fd(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_FALSE(readable(ev.fd()));
  ev.Drain();  // nothing signalled: returns at once
  ev.Signal();
  ev.Signal();
  EXPECT_TRUE(readable(ev.fd()));
  ev.Drain();  // one read takes both
  EXPECT_FALSE(readable(ev.fd()));

  const EventFd none;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.fd(), -1);
  none.Signal();
  none.Drain();
}

// A counter at its maximum refuses every write with EAGAIN; the descriptor
// is readable then, so Signal has done its job and returns.
TEST(EventFdTest, SignalAtTheCounterMaximumReturnsReadable) {
  Result<EventFd> ev = EventFd::Make();
  ASSERT_TRUE(ev.ok());
  const uint64_t max = UINT64_MAX - 1;
  ASSERT_EQ(::write(ev->fd(), &max, sizeof max), static_cast<ssize_t>(sizeof max));
  const uint64_t one = 1;
  ASSERT_EQ(::write(ev->fd(), &one, sizeof one), -1);
  ASSERT_EQ(errno, EAGAIN);
  ev->Signal();
  EXPECT_TRUE(readable(ev->fd()));
}

TEST(PollSetTest, ReportsReadyDescriptorsByIndex) {
  pipePair a, b;
  ASSERT_TRUE(a.r.valid() && b.r.valid());
  ASSERT_EQ(::write(b.w.get(), "x", 1), 1);
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  PollSet set(ctx);
  EXPECT_EQ(set.Add(-1, POLLIN), -1);
  const int ia = set.Add(a.r.get(), POLLIN);
  const int ib = set.Add(b.r.get(), POLLIN);
  const int iw = set.Add(a.w.get(), POLLOUT);
  Error e = set.Wait();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(set.Ready(ia));
  EXPECT_EQ(set.Revents(ib), POLLIN);
  EXPECT_EQ(set.Revents(iw), POLLOUT);
  EXPECT_FALSE(set.Ready(-1));
  EXPECT_EQ(set.poll_errno(), 0);

  // Clear forgets descriptors and deadlines: the ready pipe is gone, and a
  // near deadline set now is the one the next wait keeps.
  set.Clear();
  const int ia2 = set.Add(a.r.get(), POLLIN);
  const auto at = Clock::now() + milliseconds(5);
  set.WakeAt(at);
  e = set.Wait();
  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_FALSE(set.Ready(ia2));
  EXPECT_GE(Clock::now(), at);
}

// The nearest of the set's deadlines and the context's ends the sleep, and
// never before it comes; the context's own is reported as its error.
TEST(PollSetTest, SleepsUntilTheNearestDeadline) {
  struct row {
    const char* name;
    milliseconds ctx_timeout;  // 0: no deadline on the context
    std::vector<milliseconds> wakes;
    bool ctx_ends;
  };
  const row rows[] = {
      {"one wake", milliseconds(0), {milliseconds(5)}, false},
      {"the nearer of two", milliseconds(0), {hours(1), milliseconds(5)}, false},
      {"a wake before the context's deadline", milliseconds(3600 * 1000), {milliseconds(5)}, false},
      {"the context's deadline first", milliseconds(5), {hours(1)}, true},
      {"only the context's deadline", milliseconds(5), {}, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    CancelHandle h;
    Context ctx = r.ctx_timeout.count() > 0 ? Context::WithTimeout(Context::Background(), r.ctx_timeout, &h)
                                            : Context::WithCancel(Context::Background(), &h);
    pipePair idle;
    PollSet set(ctx);
    set.Add(idle.r.get(), POLLIN);
    const auto start = Clock::now();
    for (milliseconds w : r.wakes) set.WakeWithin(w);
    const Error e = set.Wait();
    const auto woke = Clock::now();
    EXPECT_GE(woke - start, milliseconds(5));
    EXPECT_LT(woke - start, hours(1));
    if (r.ctx_ends) {
      EXPECT_TRUE(e.SameAs(ErrDeadlineExceeded)) << e.message();
    } else {
      EXPECT_TRUE(e.ok()) << e.message();
    }
  }
}

// The context comes first: an ended context is reported without sleeping,
// whatever else is ready, and a cancel from another thread wakes a wait
// that has no deadline. Once ignored, it no longer wakes the set.
TEST(PollSetTest, ReportsTheContextFirst) {
  pipePair ready;
  ASSERT_EQ(::write(ready.w.get(), "x", 1), 1);
  {
    CancelHandle h;
    Context ctx = Context::WithCancel(Context::Background(), &h);
    h.Cancel();
    PollSet set(ctx);
    set.Add(ready.r.get(), POLLIN);
    EXPECT_TRUE(set.Wait().SameAs(ErrCanceled));
    EXPECT_EQ(set.poll_errno(), 0);
    PollSet bare(ctx);  // nothing but the context, and no deadline
    EXPECT_TRUE(bare.Wait().SameAs(ErrCanceled));

    set.IgnoreContext();
    const int i = set.Add(ready.r.get(), POLLIN);
    const Error e = set.Wait();
    EXPECT_TRUE(e.ok()) << e.message();
    EXPECT_TRUE(set.Ready(i));
  }
  {
    CancelHandle parent;
    Context outer = Context::WithCancel(Context::Background(), &parent);
    CancelHandle h;
    Context ctx = Context::WithCancel(outer, &h);
    pipePair idle;
    PollSet set(ctx);
    set.Add(idle.r.get(), POLLIN);
    std::thread canceller([&] { parent.Cancel(); });
    EXPECT_TRUE(set.Wait().SameAs(ErrCanceled));
    canceller.join();
  }
}

// A poll that fails is "poll: <errno text>" with its errno; more entries
// than RLIMIT_NOFILE is EINVAL. An ended context still comes first.
TEST(PollSetTest, FailedPollIsAnError) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  pipePair idle;
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  PollSet set(ctx);
  const rlim_t n = 64;
  for (rlim_t i = 0; i <= n; ++i) set.Add(idle.r.get(), POLLIN);
  rlimit low = old;
  low.rlim_cur = n;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const Error failed = set.Wait();
  const int failed_errno = set.poll_errno();
  h.Cancel();
  const Error canceled = set.Wait();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(failed.message(), "poll: invalid argument");
  EXPECT_EQ(failed_errno, EINVAL);
  EXPECT_TRUE(canceled.SameAs(ErrCanceled));
  EXPECT_EQ(set.poll_errno(), 0);
}

std::atomic<int> interruptions{0};
void onSignal(int) { interruptions.fetch_add(1); }

// A signal that interrupts the sleep is not a failure: the wait goes on to
// its deadline.
TEST(PollSetTest, RetriesAnInterruptedPoll) {
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = onSignal;  // no SA_RESTART: poll fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  sigset_t usr1;
  sigset_t old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_UNBLOCK, &usr1, &old_mask), 0);

  interruptions = 0;
  std::atomic<bool> done{false};
  const pthread_t waiter = pthread_self();
  std::thread sender([&] {
    while (!done.load()) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(milliseconds(2));
    }
  });
  pipePair idle;
  PollSet set(Context::Background());
  set.Add(idle.r.get(), POLLIN);
  const auto at = Clock::now() + milliseconds(100);
  set.WakeAt(at);
  const Error e = set.Wait();
  const auto woke = Clock::now();
  done = true;
  sender.join();
  // A signal still pending is taken here, not by the default action once
  // the old disposition is back.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, nullptr), 0);
  const timespec zero{};
  while (::sigtimedwait(&usr1, nullptr, &zero) == SIGUSR1) {
  }
  ASSERT_EQ(::sigaction(SIGUSR1, &old, nullptr), 0);
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &old_mask, nullptr), 0);

  EXPECT_TRUE(e.ok()) << e.message();
  EXPECT_GE(woke, at);
  EXPECT_GT(interruptions.load(), 0);
}

// The owner and the body share state through Notify and WaitUntil, both
// ways: the body sees each change the owner makes, and the owner waits for
// the body's answer. A deadline ends a wait that nothing satisfies.
TEST(BackgroundTaskTest, NotifyWakesTheWaiter) {
  BackgroundTask task;
  int value = 0;  // guarded by the task's lock, and so are the two below
  int answered = 0;
  std::vector<int> seen;
  bool timed_out = false;
  ASSERT_TRUE(task.Start([&] {
    timed_out = !task.WaitUntil([&] { return value < 0; }, Clock::now() + milliseconds(5));
    for (int last = 0; last != 3;) {
      if (!task.WaitUntil([&] { return value != last; })) return;
      task.Notify([&] {
        last = value;
        seen.push_back(last);
        answered = last;
      });
    }
  }));
  for (int v = 1; v <= 3; ++v) {
    task.Notify([&] { value = v; });
    ASSERT_TRUE(task.WaitUntil([&] { return answered == v; }));
  }
  task.Join();
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(task.Threw());
}

// Stop ends every wait of the body, a ready one included, and the
// destructor stops and joins a body that would otherwise wait for ever.
TEST(BackgroundTaskTest, StopEndsWaitsAndSleeps) {
  std::atomic<int> sleeps{0};
  std::atomic<bool> waited{true};
  {
    BackgroundTask task;
    ASSERT_TRUE(task.Start([&] {
      while (task.Sleep(hours(1))) ++sleeps;
      waited = task.WaitUntil([] { return true; });
    }));
  }
  EXPECT_EQ(sleeps.load(), 0);
  EXPECT_FALSE(waited.load());

  BackgroundTask never_started;  // its destructor has nothing to join
  never_started.Join();
  EXPECT_FALSE(never_started.Threw());
}

TEST(BackgroundTaskTest, AnExceptionEndsTheBodyOnly) {
  BackgroundTask task;
  ASSERT_TRUE(task.Start([] { throw std::runtime_error("no"); }));
  task.Join();
  EXPECT_TRUE(task.Threw());
}

}  // namespace
}  // namespace tavisk
