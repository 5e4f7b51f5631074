/*
 * Contexts are chains of immutable nodes linked to their parents, and every query walks from the
 * node to the root. Deriving a context cancels whatever node the handle held before and gives it
 * the new one. Cancel records the time and signals the node's eventfd once. Err compares cancel
 * times and passed deadlines along the chain, so the earliest end decides the error.
 */
#include "common/context.h"

#include <cstdint>
#include <utility>

namespace tavisk {

void Context::makeEvent(Node* node) {
  Result<EventFd> event = EventFd::Make();
  if (event.ok()) {
    node->event = std::move(*event);
  } else {
    node->born_err = event.error();
  }
}

Context Context::Background() {
  // Allocated once and never freed, so the root stays valid even during static destruction.
  static const auto* root = new std::shared_ptr<const Node>(std::make_shared<Node>());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent, CancelHandle* handle) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  makeEvent(node.get());
  // Reusing a handle first ends the context it held, so that earlier child cannot be left
  // uncancellable.
  handle->Cancel();
  handle->node_ = node;
  return Context(std::move(node));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline, CancelHandle* handle) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  node->deadline = deadline;
  makeEvent(node.get());
  handle->Cancel();
  handle->node_ = node;
  return Context(std::move(node));
}

Error Context::Err() const {
  const auto now = Clock::now();
  std::optional<Clock::time_point> first;  // the earliest end in the chain
  bool by_cancel = false;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    // A node born without its eventfd ends every context beneath it, whatever the cancels or
    // deadlines.
    if (n->born_err) return n->born_err;
    const int64_t at = n->canceled_at.load(std::memory_order_acquire);
    if (at != Node::kLive) {
      const Clock::time_point t{Clock::duration(at)};
      if (!first || t < *first) {
        first = t;
        by_cancel = true;
      }
    }
    // Example: a child's passed deadline at t=3 and a parent cancelled at t=5 give
    // ErrDeadlineExceeded, because the deadline came first.
    if (n->deadline && now >= *n->deadline && (!first || *n->deadline < *first)) {
      first = n->deadline;
      by_cancel = false;
    }
  }
  if (!first) return Error();
  return by_cancel ? ErrCanceled : ErrDeadlineExceeded;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> best;
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->deadline && (!best || *n->deadline < *best)) best = n->deadline;
  }
  return best;
}

int PollTimeoutUntil(Clock::time_point at) {
  const auto left = at - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // Capped at 2^30 ms, about 12 days, so the value fits poll's int argument.
  if (ms > 1 << 30) ms = 1 << 30;
  return static_cast<int>(ms);
}

int Context::PollTimeoutMs() const {
  auto d = Deadline();
  if (!d) return -1;
  return PollTimeoutUntil(*d);
}

void Context::PollFds(std::vector<int>* fds) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->event.valid()) fds->push_back(n->event.fd());
  }
}

void CancelHandle::Cancel() {
  if (!node_) return;
  int64_t live = Context::Node::kLive;
  const int64_t now = Clock::now().time_since_epoch().count();
  // The flag is set already, but a loop asleep in poll without a timeout
  // (the idle accept loop) sees it only through the descriptor: a lost wake
  // would leave the process deaf to SIGTERM, which Signal rules out.
  if (node_->canceled_at.compare_exchange_strong(live, now, std::memory_order_acq_rel)) node_->event.Signal();
  // With the node dropped, later Cancel calls on this handle return at once.
  node_.reset();
}

}  // namespace tavisk
