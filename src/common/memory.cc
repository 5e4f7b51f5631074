#include "common/memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>

#include "common/context.h"

namespace tavisk {
namespace {

// Steady-clock ticks of the last large release; 0 when no trim is armed.
std::atomic<int64_t> g_last_release{0};

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

}  // namespace

void NoteRelease(size_t bytes) {
  if (bytes < kLargeBufferBytes) return;
  g_last_release.store(nowTicks(), std::memory_order_relaxed);
}

int TrimPollTimeoutMs() {
  const int64_t last = g_last_release.load(std::memory_order_relaxed);
  if (last == 0) return -1;
  const auto due = Clock::time_point(Clock::duration(last)) + kTrimQuiet;
  const auto left = due - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

bool TrimIfDue() {
  int64_t last = g_last_release.load(std::memory_order_relaxed);
  if (last == 0) return false;
  if (Clock::now() < Clock::time_point(Clock::duration(last)) + kTrimQuiet) return false;
  // Disarm first: a release noted while the trim runs arms it again.
  if (!g_last_release.compare_exchange_strong(last, 0, std::memory_order_relaxed)) return false;
  ::malloc_trim(0);
  return true;
}

}  // namespace tavisk
