// Context: cancellation plus an optional deadline, passed explicitly as the
// first parameter of every operation that may wait.
//
// A derived context ends when it is cancelled, when its deadline passes, or
// when its parent ends, whichever comes first. Each cancellable context owns
// an eventfd that becomes readable when it is cancelled, so a poll loop can
// wait on it together with pipes and processes: a PollSet (common/wait.h)
// built from the context adds PollFds(), sleeps no longer than Deadline()
// and checks Err() first on waking.
//
// Contexts are cheap handles onto shared immutable nodes; only the cancelled
// flag changes, atomically, so a context may be read from any thread and
// cancelled from any thread. No lock is taken.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/event_fd.h"

namespace tavisk {

using Clock = std::chrono::steady_clock;

// Milliseconds for poll(2) to sleep until `at`: rounded up, so that a wait
// never ends just before `at` and spins; 0 once `at` has passed; at most
// 2^30 (poll takes an int). Every poll loop of the adapter that sleeps
// until a time of its own rounds with this.
int PollTimeoutUntil(Clock::time_point at);

class CancelHandle;

class Context {
 public:
  // A context that never ends.
  static Context Background();
  // A child that ends when the handle cancels it (or the parent ends).
  static Context WithCancel(const Context& parent, CancelHandle* handle);
  // A child that also ends at `deadline` (or at the parent's, if earlier).
  static Context WithDeadline(const Context& parent, Clock::time_point deadline, CancelHandle* handle);
  static Context WithTimeout(const Context& parent, Clock::duration timeout, CancelHandle* handle) {
    return WithDeadline(parent, Clock::now() + timeout, handle);
  }

  // The empty error while live; ErrCanceled or ErrDeadlineExceeded once
  // ended. A context whose eventfd could not be created (out of
  // descriptors) is born ended, with that failure ("eventfd: too many open
  // files") as its error: without the descriptor no poll loop could see it
  // cancelled, so nothing may wait under it.
  Error Err() const;
  bool Done() const { return !Err().ok(); }

  // The earliest deadline of this context and its ancestors, if any.
  std::optional<Clock::time_point> Deadline() const;
  // PollTimeoutUntil(Deadline()); -1 without a deadline. A PollSet takes
  // the nearest of this and its own deadlines itself; this is for a wait
  // on the context alone.
  int PollTimeoutMs() const;
  // Descriptors that become readable when this context or an ancestor is
  // cancelled.
  void PollFds(std::vector<int>* fds) const;

 private:
  friend class CancelHandle;
  struct Node {
    std::shared_ptr<const Node> parent;
    std::optional<Clock::time_point> deadline;
    // Signalled once, by the Cancel that ends the node; invalid for the
    // background context.
    EventFd event;
    Error born_err;  // set when the eventfd could not be created
    // When Cancel() ended this node, as steady-clock ticks; kLive before.
    // Err() reports whichever end came first in the chain (a cancel or a
    // deadline), so the error never changes once the context has ended.
    static constexpr int64_t kLive = INT64_MAX;
    mutable std::atomic<int64_t> canceled_at{kLive};
  };
  explicit Context(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  static void makeEvent(Node* node);
  std::shared_ptr<const Node> node_;
};

// Cancels its context. The creator of a derived context holds one and the
// context ends, at the latest, when the handle is destroyed. Cancel() may be
// called from any thread (a signal-watching thread, say) and more than once.
class CancelHandle {
 public:
  CancelHandle() = default;
  ~CancelHandle() { Cancel(); }
  CancelHandle(CancelHandle&&) = default;
  CancelHandle& operator=(CancelHandle&& o) noexcept {
    if (this != &o) {
      Cancel();
      node_ = std::move(o.node_);
    }
    return *this;
  }
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;

  void Cancel();
  // Lets the handle go without cancelling: the context then ends only with
  // its parent or its deadline, and Cancel does nothing. The adapter has no
  // caller (the signal context's handle lives as long as its SignalWatch);
  // the context's tests pin what it does.
  void Detach() { node_.reset(); }

 private:
  friend class Context;
  std::shared_ptr<const Context::Node> node_;
};

}  // namespace tavisk
