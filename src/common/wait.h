// The waiting kit: one way to sleep on descriptors, to wake a sleeper and
// to run a helper thread.
//
// EventFd    (common/event_fd.h) a wake-up that a poll loop can sleep on,
//            with one rule for signalling it: a wake is never lost.
// PollSet    one poll(2) over a context's descriptors, the caller's and the
//            nearest of its deadlines: the context is reported first, EINTR
//            is retried, and the sleep never outlasts a deadline.
// BackgroundTask
//            a helper thread beside its owner: started best effort, told to
//            stop and joined by its destructor, with one lock, one condition
//            and one stop flag for the owner and the body to share.
#pragma once

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/event_fd.h"

namespace tavisk {

// One poll(2) at a time over a context and what the caller adds. The
// context's descriptors come first and stay for the set's life (until
// IgnoreContext); the caller's descriptors and deadlines are added for one
// wait and forgotten by Clear, so that a loop rebuilds them each turn
// without allocating once the vector has grown. Holds its own handle onto
// the context. One thread.
class PollSet {
 public:
  // With room for `room` descriptors of the caller's: a loop that adds no
  // more than that never allocates after this.
  explicit PollSet(const Context& ctx, size_t room = 4);
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;

  // Stops watching the context: its descriptors and deadline leave the set.
  // For a loop that carries on for a while after the context ended (the
  // grace after a kill), which would otherwise wake at once every time.
  void IgnoreContext();
  // Forgets the descriptors and deadlines added since the last Clear.
  void Clear();

  // Adds `fd` for `events`; returns its index for Revents and Ready, valid
  // until the next Clear. A negative fd adds nothing and returns -1.
  int Add(int fd, short events);
  // Wakes no later than `at`, or `d` from now.
  void WakeAt(Clock::time_point at);
  void WakeWithin(Clock::duration d) { WakeAt(Clock::now() + d); }

  // Sleeps until a descriptor is ready, the nearest deadline comes or the
  // context ends. The context's error comes first: it is returned without
  // sleeping when the context has ended already, and after waking when it
  // ended meanwhile (even if poll itself failed). A failed poll other than
  // EINTR (which is retried, the timeout taken anew from the deadlines) is
  // "poll: <errno text>", its errno kept in poll_errno(). The empty error
  // otherwise: some descriptors are ready, or a deadline came (none ready).
  Error Wait();

  short Revents(int index) const { return index >= 0 ? pfds_[static_cast<size_t>(index)].revents : 0; }
  bool Ready(int index) const { return Revents(index) != 0; }
  // The errno of the failed poll that the last Wait returned; 0 when it did
  // not return such a failure.
  int poll_errno() const { return poll_errno_; }

 private:
  const Context ctx_;
  bool watch_ = true;
  size_t ctx_fds_ = 0;  // the context's descriptors, at the front of pfds_
  std::vector<pollfd> pfds_;
  std::optional<Clock::time_point> wake_at_;
  int poll_errno_ = 0;
};

// A thread of its own for one job beside its owner (the digest of a
// download, the write-back behind an unpack). The owner makes the task,
// calls Start once, and shares its state with the body under the task's
// lock: Notify changes it and wakes the body, WaitUntil and Sleep are how
// the body waits. Stop asks the body to end; the destructor stops and joins.
//
// Best effort: when no thread can be started (out of threads or memory),
// Start says so and the owner does the job itself or goes without it; the
// body never runs then. Nothing escapes the body: an exception that leaves
// it ends it, and Threw says so after Join. Every method but Start and Join
// may be called from any thread; the owner starts and joins. An owner
// declares its task after every member that the body uses, so that the
// task is stopped and joined before they go.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `body` on a new thread; false when it could not be started.
  bool Start(std::function<void()> body);

  // Asks the body to end: WaitUntil and Sleep return false from now on.
  void Stop();
  // Waits for the body to return (at once when it never started).
  void Join();
  // After Join: whether an exception ended the body.
  bool Threw() const { return threw_; }

  // Runs `change` under the lock and wakes the waiting body.
  template <typename F>
  void Notify(F change) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  // Waits until `ready()` holds (checked under the lock, after each
  // Notify), the task is stopped, or `deadline` passes. True when ready()
  // held; false when stopped (whatever ready() says) or at the deadline.
  // `ready` may copy what it read into the caller's variables: it runs
  // under the lock.
  template <typename P>
  bool WaitUntil(P ready, std::optional<Clock::time_point> deadline = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu_);
    bool held = false;
    auto done = [&] {
      if (stop_) return true;
      held = ready();
      return held;
    };
    if (deadline) {
      cv_.wait_until(lock, *deadline, done);
    } else {
      cv_.wait(lock, done);
    }
    return !stop_ && held;
  }
  // Sleeps for `d` unless stopped first; false when stopped.
  bool Sleep(Clock::duration d);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;   // guarded by mu_
  bool threw_ = false;  // written by the body's thread, read after Join
  std::thread thread_;
};

}  // namespace tavisk
