#include "common/memory.h"

#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>

#include "common/context.h"

namespace tavisk {
namespace {

// Steady-clock ticks of the last large release; 0 when no trim is armed.
std::atomic<int64_t> g_last_release{0};

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

// The pooled blocks: mapped lazily, kept while the process is busy, unmapped
// by the trim when not in use.
struct poolSlot {
  char* data = nullptr;
  bool busy = false;
};
std::mutex g_pool_mu;
poolSlot g_pool[kPooledBlocks];  // guarded by g_pool_mu

// kLargeBlockBytes at a 2 MiB boundary, so that each half can be one huge
// page; null when the system has no memory for it.
char* mapBlock() {
  const size_t len = kLargeBlockBytes + kHugePageBytes;
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (base + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  if (aligned > base) ::munmap(p, aligned - base);
  const uintptr_t end = aligned + kLargeBlockBytes;
  if (base + len > end) ::munmap(reinterpret_cast<void*>(end), base + len - end);
  // Advice only: without huge pages the block faults in by 4 KiB pages.
  ::madvise(reinterpret_cast<void*>(aligned), kLargeBlockBytes, MADV_HUGEPAGE);
  return reinterpret_cast<char*>(aligned);
}

void unmapBlock(char* p) { ::munmap(p, kLargeBlockBytes); }

}  // namespace

namespace {

// The eventfd that TrimWakeFd hands out, -1 until then; never closed, so a
// write can never reach a descriptor that was closed and reused.
std::atomic<int> g_wake_fd{-1};

// Arms `*last` with the time now; when it was disarmed, wakes the trimming
// loop, which may be asleep in a poll without a timeout.
void arm(std::atomic<int64_t>* last) {
  if (last->exchange(nowTicks(), std::memory_order_relaxed) != 0) return;
  const int fd = g_wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

}  // namespace

int TrimWakeFd() {
  static const int fd = [] {
    const int e = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    g_wake_fd.store(e, std::memory_order_release);
    return e;
  }();
  return fd;
}

void DrainTrimWakeFd() {
  const int fd = g_wake_fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
}

void NoteRelease(size_t bytes) {
  if (bytes < kLargeBufferBytes) return;
  arm(&g_last_release);
}

namespace {

// Steady-clock ticks of the last release of a pooled block; 0 when none is
// idle and mapped since the last unmapping.
std::atomic<int64_t> g_last_block_release{0};

// Milliseconds until `*last` + quiet, -1 when not armed.
int dueInMs(const std::atomic<int64_t>& last, Clock::duration quiet) {
  const int64_t at = last.load(std::memory_order_relaxed);
  if (at == 0) return -1;
  const auto left = Clock::time_point(Clock::duration(at)) + quiet - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// Disarms `*last` when it has been quiet for `quiet`; true when it did.
// Disarmed first: a release noted while the trim runs arms it again.
bool takeDue(std::atomic<int64_t>* last, Clock::duration quiet) {
  int64_t at = last->load(std::memory_order_relaxed);
  if (at == 0 || Clock::now() < Clock::time_point(Clock::duration(at)) + quiet) return false;
  return last->compare_exchange_strong(at, 0, std::memory_order_relaxed);
}

}  // namespace

int TrimPollTimeoutMs() {
  const int arenas = dueInMs(g_last_release, kTrimQuiet);
  const int blocks = dueInMs(g_last_block_release, kBlockQuiet);
  if (arenas < 0) return blocks;
  if (blocks < 0) return arenas;
  return std::min(arenas, blocks);
}

bool TrimIfDue() {
  bool trimmed = false;
  if (takeDue(&g_last_block_release, kBlockQuiet)) {
    UnmapIdleBlocks();
    trimmed = true;
  }
  if (takeDue(&g_last_release, kTrimQuiet)) {
    ::malloc_trim(0);
    trimmed = true;
  }
  return trimmed;
}

void UnmapIdleBlocks() {
  std::lock_guard<std::mutex> lock(g_pool_mu);
  for (poolSlot& s : g_pool) {
    if (s.busy || s.data == nullptr) continue;
    unmapBlock(s.data);
    s.data = nullptr;
  }
}

LargeBlock& LargeBlock::operator=(LargeBlock&& o) noexcept {
  if (this != &o) {
    reset();
    data_ = o.data_;
    slot_ = o.slot_;
    o.data_ = nullptr;
  }
  return *this;
}

void LargeBlock::reset() {
  if (data_ == nullptr) return;
  if (slot_ < 0) {
    unmapBlock(data_);
  } else {
    {
      std::lock_guard<std::mutex> lock(g_pool_mu);
      g_pool[slot_].busy = false;
    }
    arm(&g_last_block_release);
  }
  data_ = nullptr;
}

LargeBlock AcquireLargeBlock() {
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(g_pool_mu);
    // A block still mapped is resident: take one of those first.
    for (int i = 0; i < kPooledBlocks; ++i) {
      if (!g_pool[i].busy && g_pool[i].data != nullptr) {
        g_pool[i].busy = true;
        return LargeBlock(g_pool[i].data, i);
      }
    }
    for (int i = 0; i < kPooledBlocks && slot < 0; ++i) {
      if (!g_pool[i].busy) slot = i;
    }
    if (slot >= 0) g_pool[slot].busy = true;
  }
  // Mapped outside the lock; the slot is reserved meanwhile.
  char* data = mapBlock();
  if (slot < 0) return LargeBlock(data, -1);
  std::lock_guard<std::mutex> lock(g_pool_mu);
  if (data == nullptr) {
    g_pool[slot].busy = false;
    return LargeBlock();
  }
  g_pool[slot].data = data;
  return LargeBlock(data, slot);
}

int MappedLargeBlocks() {
  std::lock_guard<std::mutex> lock(g_pool_mu);
  int n = 0;
  for (const poolSlot& s : g_pool) n += s.data != nullptr ? 1 : 0;
  return n;
}

}  // namespace tavisk
