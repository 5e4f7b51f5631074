#include "common/context.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavisk {

void Context::makeEvent(Node* node) {
  node->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!node->event) node->born_err = SysError("eventfd", errno);
}

Context Context::Background() {
  static const auto* root = new std::shared_ptr<const Node>(std::make_shared<Node>());
  return Context(*root);
}

Context Context::WithCancel(const Context& parent, CancelHandle* handle) {
  auto node = std::make_shared<Node>();
  node->parent = parent.node_;
  makeEvent(node.get());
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
    if (n->born_err) return n->born_err;
    const int64_t at = n->canceled_at.load(std::memory_order_acquire);
    if (at != Node::kLive) {
      const Clock::time_point t{Clock::duration(at)};
      if (!first || t < *first) {
        first = t;
        by_cancel = true;
      }
    }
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
    if (n->event.valid()) fds->push_back(n->event.get());
  }
}

namespace {

// Makes a cancelled context's eventfd readable. The flag is set already,
// but a loop asleep in poll without a timeout (the idle accept loop) sees it
// only through this descriptor: a lost wake would leave the process
// deaf to SIGTERM. So the write is repeated until the descriptor is seen
// readable: EINTR is retried at once; EAGAIN means the counter is at its
// maximum, which a zero-timeout poll confirms as readable; an eventfd write
// of 1 has no other cause to fail, and any other errno is retried too, a
// bounded number of times, each followed by the same check.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, 0);
    if (n >= 0) return n == 1 && (p.revents & POLLIN) != 0;
    if (errno != EINTR) return false;
  }
}

void wake(int fd) {
  constexpr int kOtherFailures = 8;
  const uint64_t one = 1;
  for (int failures = 0; failures < kOtherFailures;) {
    const ssize_t n = ::write(fd, &one, sizeof one);
    const int err = n < 0 ? errno : 0;
    if (n == static_cast<ssize_t>(sizeof one)) return;
    if (err == EINTR) continue;
    if (readable(fd)) return;
    ++failures;
  }
}

}  // namespace

void CancelHandle::Cancel() {
  if (!node_) return;
  int64_t live = Context::Node::kLive;
  const int64_t now = Clock::now().time_since_epoch().count();
  if (node_->canceled_at.compare_exchange_strong(live, now, std::memory_order_acq_rel) && node_->event.valid()) {
    wake(node_->event.get());
  }
  node_.reset();
}

}  // namespace tavisk
