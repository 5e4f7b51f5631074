#include "common/wait.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tavisk {

PollSet::PollSet(const Context& ctx, size_t room) : ctx_(ctx) {
  std::vector<int> fds;
  ctx_.PollFds(&fds);
  pfds_.reserve(fds.size() + room);
  for (int fd : fds) pfds_.push_back({fd, POLLIN, 0});
  ctx_fds_ = pfds_.size();
}

void PollSet::IgnoreContext() {
  if (!watch_) return;
  watch_ = false;
  pfds_.erase(pfds_.begin(), pfds_.begin() + static_cast<std::ptrdiff_t>(ctx_fds_));
  ctx_fds_ = 0;
}

void PollSet::Clear() {
  pfds_.resize(ctx_fds_);
  wake_at_.reset();
}

int PollSet::Add(int fd, short events) {
  if (fd < 0) return -1;
  pfds_.push_back({fd, events, 0});
  return static_cast<int>(pfds_.size()) - 1;
}

void PollSet::WakeAt(Clock::time_point at) {
  if (!wake_at_ || at < *wake_at_) wake_at_ = at;
}

Error PollSet::Wait() {
  poll_errno_ = 0;
  for (;;) {
    if (watch_) {
      RETURN_IF_ERROR(ctx_.Err());
    }
    // The one place where the nearest deadline becomes poll's timeout.
    std::optional<Clock::time_point> until = wake_at_;
    if (watch_) {
      if (const auto d = ctx_.Deadline(); d && (!until || *d < *until)) until = d;
    }
    const int timeout = until ? PollTimeoutUntil(*until) : -1;
    for (pollfd& p : pfds_) p.revents = 0;
    const int n = ::poll(pfds_.data(), pfds_.size(), timeout);
    const int err = n < 0 ? errno : 0;
    if (n < 0 && err == EINTR) continue;
    if (watch_) {
      RETURN_IF_ERROR(ctx_.Err());
    }
    if (n < 0) {
      poll_errno_ = err;
      return SysError("poll", err);
    }
    return Error();
  }
}

BackgroundTask::~BackgroundTask() {
  Stop();
  Join();
}

bool BackgroundTask::Start(std::function<void()> body) {
  try {
    thread_ = std::thread([this, body = std::move(body)]() noexcept {
      try {
        body();
      } catch (...) {
        threw_ = true;
      }
    });
  } catch (...) {
    // No thread (EAGAIN) or no memory for its state: std::thread throws
    // either, and the owner goes on without the task.
    return false;
  }
  return true;
}

void BackgroundTask::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void BackgroundTask::Join() {
  if (thread_.joinable()) thread_.join();
}

bool BackgroundTask::Sleep(Clock::duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

}  // namespace tavisk
