#include "common/memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace tavisk {
namespace {

int64_t nowTicks() { return Clock::now().time_since_epoch().count(); }

constexpr size_t kHugePageBytes = 2 * 1024 * 1024;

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

// `last` + quiet; nullopt when not armed.
std::optional<Clock::time_point> dueAt(const std::atomic<int64_t>& last, Clock::duration quiet) {
  const int64_t at = last.load(std::memory_order_relaxed);
  if (at == 0) return std::nullopt;
  return Clock::time_point(Clock::duration(at)) + quiet;
}

// Disarms `*last` when it has been quiet for `quiet`; true when it did.
// Disarmed first: a release noted while the trim runs arms it again.
bool takeDue(std::atomic<int64_t>* last, Clock::duration quiet) {
  int64_t at = last->load(std::memory_order_relaxed);
  if (at == 0 || Clock::now() < Clock::time_point(Clock::duration(at)) + quiet) return false;
  return last->compare_exchange_strong(at, 0, std::memory_order_relaxed);
}

// Discards the stack pages from `low` up to a margin below this function's
// own frame. Its frame, the return address of the call below and anything
// the call pushes lie above that margin; the pages that hold them stay.
// The call is the raw system call: a wrapper (a sanitizer's interceptor,
// say) could run deeper than the margin, on pages being discarded.
[[gnu::noinline]] void discardStackFrom(uintptr_t low) {
  constexpr uintptr_t kMargin = 256;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t end = (here - kMargin) & ~(page - 1);
  if (end <= low) return;
  // Advice: when it fails the pages merely stay.
  ::syscall(SYS_madvise, low, end - low, MADV_DONTNEED);
}

// The lowest usable address of the calling thread's stack, 1 when it
// cannot be found.
uintptr_t stackLow() {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 1;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0 || addr == nullptr) return 1;
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  return (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
}

}  // namespace

void StackPages::ReleaseBelowCaller() {
  // Found here, in the caller's frame's place, so that the search's own
  // deeper calls are over (and released with the rest) by the discard.
  if (low_ == 0) low_ = stackLow();
  if (low_ == 1) return;
  discardStackFrom(low_);
}

MemoryPolicy::MemoryPolicy() {
  if (Result<EventFd> wake = EventFd::Make(); wake.ok()) wake_ = std::move(*wake);
}

MemoryPolicy::~MemoryPolicy() {
  for (poolSlot& s : pool_) {
    if (s.data != nullptr) unmapBlock(s.data);
  }
}

void MemoryPolicy::arm(std::atomic<int64_t>* last) {
  if (last->exchange(nowTicks(), std::memory_order_relaxed) != 0) return;
  wake_.Signal();
}

void MemoryPolicy::NoteRelease(size_t bytes) {
  if (bytes < kLargeBufferBytes) return;
  arm(&last_release_);
}

std::optional<Clock::time_point> MemoryPolicy::NextTrim() const {
  const auto arenas = dueAt(last_release_, kTrimQuiet);
  const auto blocks = dueAt(last_block_release_, kBlockQuiet);
  if (!arenas) return blocks;
  if (!blocks) return arenas;
  return std::min(*arenas, *blocks);
}

bool MemoryPolicy::TrimIfDue() {
  bool trimmed = false;
  if (takeDue(&last_block_release_, kBlockQuiet)) {
    UnmapIdleBlocks();
    trimmed = true;
  }
  if (takeDue(&last_release_, kTrimQuiet)) {
    ::malloc_trim(0);
    trimmed = true;
  }
  return trimmed;
}

void MemoryPolicy::UnmapIdleBlocks() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  for (poolSlot& s : pool_) {
    if (s.busy || s.data == nullptr) continue;
    unmapBlock(s.data);
    s.data = nullptr;
  }
}

LargeBlock MemoryPolicy::AcquireLargeBlock() {
  int slot = -1;
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    // A block still mapped is resident: take one of those first.
    for (int i = 0; i < kPooledBlocks; ++i) {
      if (!pool_[i].busy && pool_[i].data != nullptr) {
        pool_[i].busy = true;
        return LargeBlock(this, pool_[i].data, i);
      }
    }
    for (int i = 0; i < kPooledBlocks && slot < 0; ++i) {
      if (!pool_[i].busy) slot = i;
    }
    if (slot >= 0) pool_[slot].busy = true;
  }
  // Mapped outside the lock; the slot is reserved meanwhile.
  char* data = mapBlock();
  if (slot < 0) return LargeBlock(this, data, -1);
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (data == nullptr) {
    pool_[slot].busy = false;
    return LargeBlock();
  }
  pool_[slot].data = data;
  return LargeBlock(this, data, slot);
}

void MemoryPolicy::giveBack(int slot) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    pool_[slot].busy = false;
  }
  arm(&last_block_release_);
}

int MemoryPolicy::MappedLargeBlocks() const {
  std::lock_guard<std::mutex> lock(pool_mu_);
  int n = 0;
  for (const poolSlot& s : pool_) n += s.data != nullptr ? 1 : 0;
  return n;
}

LargeBlock& LargeBlock::operator=(LargeBlock&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = o.pool_;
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
    pool_->giveBack(slot_);
  }
  data_ = nullptr;
}

}  // namespace tavisk
