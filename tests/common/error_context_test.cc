#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"
#include "common/wait.h"

namespace tavisk {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ErrorTest, WrappingKeepsIdentityAndComposesText) {
  const Error root = Error::New("root cause");
  const Error other = Error::New("root cause");  // same text, other identity
  Error w1 = Error::Wrapf("ipc: read body: ", ErrEOF);
  Error w2 = Error::Wrapf("ipc serve: read: ", w1);
  EXPECT_EQ(w2.message(), "ipc serve: read: ipc: read body: EOF");
  EXPECT_TRUE(Is(w2, ErrEOF));
  EXPECT_TRUE(Is(w2, w1));
  EXPECT_FALSE(Is(w2, ErrUnexpectedEOF));
  EXPECT_FALSE(Is(root, other));
  EXPECT_TRUE(Is(root, root));
  EXPECT_TRUE(w2.cause().SameAs(w1));
  EXPECT_TRUE(w1.cause().SameAs(ErrEOF));
  EXPECT_TRUE(ErrEOF.cause().ok());

  Error wrapped = Error::Wrap("custom text", root);
  EXPECT_EQ(wrapped.message(), "custom text");
  EXPECT_TRUE(Is(wrapped, root));

  // The empty error: no message, Is only matches the empty target.
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_EQ(none.message(), "");
  EXPECT_TRUE(Is(none, Error()));
  EXPECT_FALSE(Is(root, Error()));
  EXPECT_FALSE(Is(none, root));

  // A fresh error, even with an empty message, is an error.
  EXPECT_FALSE(Error::New("").ok());
}

TEST(ErrorTest, SysErrorNamesCallAndPathInLowerCase) {
  EXPECT_EQ(SysError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  EXPECT_EQ(SysError("write", EPIPE).message(), "write: broken pipe");
  EXPECT_EQ(SysError("bind", EACCES).message(), "bind: permission denied");
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<std::string> v(std::string("x"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "x");
  EXPECT_TRUE(v.error().ok());
  Result<std::string> e(ErrEOF);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().SameAs(ErrEOF));
  // The empty error cannot make a result that is neither: it fails with a
  // sentinel of its own. An error with an empty message is still an error.
  Result<std::string> empty{Error()};
  EXPECT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().SameAs(ErrEmptyResult));
  Result<std::string> unnamed{Error::New("")};
  EXPECT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().message(), "");
}

// TRY yields the value and returns the error unchanged (same identity,
// through any Result type); RETURN_IF_ERROR returns a non-empty Error and
// falls through on the empty one. Each operand is evaluated once.
Result<UniqueFd> makeFd(Error fail, int* calls) {
  ++*calls;
  if (fail) return fail;
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

Result<int> descriptorPlusOne(Error fail, int* calls) {
  UniqueFd fd = TRY(makeFd(fail, calls));  // a move-only value
  return fd.get() + 1;
}

Error firstFailure(Error a, Error b, int* reached) {
  RETURN_IF_ERROR(a);
  ++*reached;
  RETURN_IF_ERROR(b);
  ++*reached;
  return Error();
}

TEST(ErrorTest, TryAndReturnIfErrorPropagate) {
  int calls = 0;
  Result<int> ok = descriptorPlusOne(Error(), &calls);
  ASSERT_TRUE(ok.ok());
  EXPECT_GT(*ok, 0);
  EXPECT_EQ(calls, 1);
  Result<int> failed = descriptorPlusOne(ErrEOF, &calls);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().SameAs(ErrEOF));
  EXPECT_EQ(calls, 2);

  int reached = 0;
  EXPECT_TRUE(firstFailure(Error(), Error(), &reached).ok());
  EXPECT_EQ(reached, 2);
  reached = 0;
  EXPECT_TRUE(firstFailure(Error(), ErrCanceled, &reached).SameAs(ErrCanceled));
  EXPECT_EQ(reached, 1);
  reached = 0;
  EXPECT_TRUE(firstFailure(ErrEOF, ErrCanceled, &reached).SameAs(ErrEOF));
  EXPECT_EQ(reached, 0);
}

bool Readable(const Context& ctx) {
  std::vector<int> fds;
  ctx.PollFds(&fds);
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  return ::poll(p.data(), p.size(), 0) > 0;
}

// Blocks until `c` ends or `timeout` passes, the way a poll loop waits on a
// context; true if it ended.
bool WaitFor(const Context& c, Clock::duration timeout) {
  PollSet set(c);
  set.WakeWithin(timeout);
  return !set.Wait().ok();
}

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
  std::vector<int> fds;
  bg.PollFds(&fds);
  EXPECT_TRUE(fds.empty());
  EXPECT_FALSE(WaitFor(bg, milliseconds(1)));
}

TEST(ContextTest, CancelReachesDescendantsOnly) {
  CancelHandle hp;
  CancelHandle hc;
  CancelHandle hg;
  Context parent = Context::WithCancel(Context::Background(), &hp);
  Context child = Context::WithCancel(parent, &hc);
  Context grand = Context::WithCancel(child, &hg);
  EXPECT_FALSE(Readable(grand));

  hc.Cancel();
  EXPECT_TRUE(parent.Err().ok());
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(grand.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(Readable(grand));
  EXPECT_FALSE(Readable(parent));
  hc.Cancel();  // a second cancel is harmless

  CancelHandle h2;
  Context sibling = Context::WithCancel(parent, &h2);
  EXPECT_TRUE(sibling.Err().ok());
  hp.Cancel();
  EXPECT_TRUE(sibling.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(Readable(sibling));
  EXPECT_TRUE(WaitFor(sibling, seconds(30)));
}

TEST(ContextTest, HandleLifetime) {
  std::optional<Context> a;
  {
    CancelHandle h;
    a = Context::WithCancel(Context::Background(), &h);
    EXPECT_TRUE(a->Err().ok());
  }
  EXPECT_TRUE(a->Err().SameAs(ErrCanceled));  // the handle's destructor cancels

  std::optional<Context> b;
  {
    CancelHandle h;
    b = Context::WithCancel(Context::Background(), &h);
    h.Detach();
  }
  EXPECT_TRUE(b->Err().ok());

  // Reusing or overwriting a handle cancels the context it held.
  CancelHandle h;
  Context c1 = Context::WithCancel(Context::Background(), &h);
  Context c2 = Context::WithCancel(Context::Background(), &h);
  EXPECT_TRUE(c1.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(c2.Err().ok());
  CancelHandle other;
  Context c3 = Context::WithCancel(Context::Background(), &other);
  h = std::move(other);
  EXPECT_TRUE(c2.Err().SameAs(ErrCanceled));
  EXPECT_TRUE(c3.Err().ok());
  h.Cancel();
  EXPECT_TRUE(c3.Err().SameAs(ErrCanceled));
}

TEST(ContextTest, DeadlinesTakeTheEarliestInTheChain) {
  const auto now = Clock::now();
  CancelHandle h1;
  CancelHandle h2;
  CancelHandle h3;
  Context outer = Context::WithDeadline(Context::Background(), now + seconds(100), &h1);
  Context later = Context::WithDeadline(outer, now + seconds(200), &h2);
  Context earlier = Context::WithDeadline(outer, now + seconds(50), &h3);
  EXPECT_EQ(*later.Deadline(), now + seconds(100));
  EXPECT_EQ(*earlier.Deadline(), now + seconds(50));
  EXPECT_GT(later.PollTimeoutMs(), 50 * 1000);
  EXPECT_LE(later.PollTimeoutMs(), 100 * 1000);
  EXPECT_TRUE(later.Err().ok());

  CancelHandle hp;
  Context past = Context::WithDeadline(outer, now - seconds(1), &hp);
  EXPECT_TRUE(past.Err().SameAs(ErrDeadlineExceeded));
  EXPECT_EQ(past.PollTimeoutMs(), 0);
  EXPECT_TRUE(WaitFor(past, seconds(30)));
  CancelHandle hc;
  Context under = Context::WithCancel(past, &hc);
  EXPECT_TRUE(under.Err().SameAs(ErrDeadlineExceeded));
}

// Once a context has ended, its error stays what it was: a cancel that
// comes after the deadline (the creator's handle going out of scope, say)
// does not turn "deadline exceeded" into "canceled", nor does a deadline
// that passes after a cancel.
// A poll timeout is 0 for a time that has passed and at most 2^30 ms (poll
// takes an int), however far the time.
TEST(ContextTest, PollTimeoutUntilBounds) {
  const auto now = Clock::now();
  EXPECT_EQ(PollTimeoutUntil(now - seconds(1)), 0);
  EXPECT_EQ(PollTimeoutUntil(now), 0);
  EXPECT_EQ(PollTimeoutUntil(now + std::chrono::hours(24 * 365)), 1 << 30);
  const int ms = PollTimeoutUntil(now + seconds(100));
  EXPECT_GT(ms, 99 * 1000);
  EXPECT_LE(ms, 100 * 1000);
}

TEST(ContextTest, ErrIsStickyOnceEnded) {
  CancelHandle h;
  Context past = Context::WithDeadline(Context::Background(), Clock::now() - seconds(1), &h);
  ASSERT_TRUE(past.Err().SameAs(ErrDeadlineExceeded));
  h.Cancel();
  EXPECT_TRUE(past.Err().SameAs(ErrDeadlineExceeded));

  CancelHandle hp;
  Context parent = Context::WithCancel(Context::Background(), &hp);
  hp.Cancel();
  CancelHandle hc;
  const auto deadline = Clock::now() + milliseconds(1);
  Context child = Context::WithDeadline(parent, deadline, &hc);
  ASSERT_TRUE(child.Err().SameAs(ErrCanceled));
  while (Clock::now() <= deadline) {
    // Let the child's own deadline pass (at most 1 ms).
  }
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
}

// Without a descriptor for its eventfd a context could never be seen
// cancelled by a poll loop, so it is born ended, with the failure as its
// error, and so is everything derived from it.
TEST(ContextTest, NoEventfdMeansBornEnded) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::fcntl(0, F_DUPFD_CLOEXEC, 0));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  CancelHandle h;
  Context ctx = Context::WithTimeout(Context::Background(), seconds(60), &h);
  filler.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_EQ(ctx.Err().message(), "eventfd: too many open files");
  CancelHandle hc;
  Context child = Context::WithCancel(ctx, &hc);
  EXPECT_EQ(child.Err().message(), "eventfd: too many open files");
  h.Cancel();
  EXPECT_EQ(ctx.Err().message(), "eventfd: too many open files");
}

TEST(ContextTest, ConcurrentCancelWakesWaiters) {
  CancelHandle h;
  Context ctx = Context::WithCancel(Context::Background(), &h);
  CancelHandle hc;
  Context child = Context::WithCancel(ctx, &hc);
  std::vector<std::thread> waiters;
  std::vector<int> woke(4, 0);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] { woke[static_cast<size_t>(i)] = WaitFor(child, seconds(60)) ? 1 : 0; });
  }
  std::thread canceller([&] { h.Cancel(); });
  canceller.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, std::vector<int>(4, 1));
  EXPECT_TRUE(child.Err().SameAs(ErrCanceled));
}

}  // namespace
}  // namespace tavisk
