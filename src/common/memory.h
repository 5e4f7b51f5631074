// The adapter's memory policy: handing freed memory back to the system
// after a burst, and the pool of large blocks that captures fill.
//
// Large requests, backend outputs and replies (up to 1 MiB per frame and
// 4 MiB per output stream) are served from malloc's arenas, which keep what
// is freed for reuse: back-to-back calls then find their buffers resident
// instead of faulting them in again, but after a burst the adapter would
// hold its high-water mark for good. So whoever frees a large buffer notes
// it here, and the accept loop, once nothing large has been freed for
// kTrimQuiet, trims the arenas (malloc_trim). Under steady load no trim
// runs; after it, memory goes back within about a second.
//
// Large blocks: a buffer that fills megabytes in one call (a backend's
// captured output) costs more in page faults than in copying when its
// memory is fresh each time: a new 4 MiB buffer is 1024 faults, and with
// the growth copies of a string that was 60% of the adapter's time on a
// call printing 4 MiB (4x slower than a program reusing one buffer).
// A LargeBlock is 4 MiB of anonymous memory, 2 MiB-aligned and marked for
// huge pages (two faults, not 1024, where the kernel has them). Up to
// kPooledBlocks blocks given back stay mapped, resident for the next call;
// the trim above unmaps them once none has been given back for kBlockQuiet,
// so back-to-back calls reuse them and a burst's 16 MiB go back well before
// the arenas are trimmed. Blocks beyond those in use at once get mappings
// of their own, unmapped when given back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/context.h"
#include "common/event_fd.h"

namespace tavisk {

inline constexpr std::chrono::milliseconds kTrimQuiet{1000};
// Buffers at least this large count as large.
inline constexpr size_t kLargeBufferBytes = 64 * 1024;

// The two sizes the policy is shaped for. A frame body, written or
// accepted, holds at most kMaxFrameBytes (1 MiB; ipc::MaxFrameSize): the
// request loop's fuzz target builds with a smaller one (TAVISK_IPC_MAX_FRAME)
// so that replies at the limit stay cheap to build and compare. A child's
// output stream (the backend's, tar's, an install step's) is kept up to
// kMaxStreamBytes (4 MiB), the rest read and dropped, and a full capture
// fits one large block.
#ifndef TAVISK_IPC_MAX_FRAME
#define TAVISK_IPC_MAX_FRAME 1048576
#endif
inline constexpr size_t kMaxFrameBytes = TAVISK_IPC_MAX_FRAME;
inline constexpr int64_t kMaxStreamBytes = int64_t{4} << 20;

inline constexpr size_t kLargeBlockBytes = static_cast<size_t>(kMaxStreamBytes);
inline constexpr int kPooledBlocks = 4;
inline constexpr std::chrono::milliseconds kBlockQuiet{200};

class MemoryPolicy;

// The calling thread's stack below its current frame. A thread that waits
// long between calls (a connection's, between requests) keeps resident every
// stack page that its deepest call touched: 4 KiB a page, against about
// 8 KiB for the whole of a thread that waits in a shallow frame. One object
// per thread, used only on the thread that first used it.
class StackPages {
 public:
  // Hands back to the system the pages of this thread's stack that lie
  // wholly below the caller's frame; they read as zeros when next touched.
  // Nothing below the caller is live (those frames have returned), so this
  // is safe at any point; what it costs is the page faults of the next deep
  // call. Does nothing when the stack's bounds cannot be found.
  void ReleaseBelowCaller();

 private:
  // The lowest usable address of the stack (above its guard); 0 until the
  // first release finds it, 1 when it cannot be found.
  uintptr_t low_ = 0;
};

// One block of kLargeBlockBytes writable bytes, owned from
// MemoryPolicy::AcquireLargeBlock to its destruction, which gives it back
// (and arms the block trim). Move-only; one owner at a time, used from one
// thread at a time. The contents of a fresh block are unspecified.
class LargeBlock {
 public:
  LargeBlock() = default;
  ~LargeBlock() { reset(); }
  LargeBlock(LargeBlock&& o) noexcept : pool_(o.pool_), data_(o.data_), slot_(o.slot_) { o.data_ = nullptr; }
  LargeBlock& operator=(LargeBlock&& o) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;

  // Null for an empty block (default-made, moved from, or no memory).
  char* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  friend class MemoryPolicy;
  LargeBlock(MemoryPolicy* pool, char* data, int slot) : pool_(pool), data_(data), slot_(slot) {}
  MemoryPolicy* pool_ = nullptr;
  char* data_ = nullptr;
  int slot_ = -1;  // the pool slot, or -1 for a mapping of its own
};

// One instance per process, made by the host at start-up and handed down:
// the request loop's hook notes releases, the backend runner lends the pool
// to its captures, and the accept loop sleeps on WakeFd and trims. Tests
// make their own. It must outlive every thread that notes a release and
// every block it handed out.
//
// Threading: NoteRelease and the blocks' acquire and release may run on any
// thread at once; the trim's state is atomics (a release is noted without a
// lock), and the pool takes a mutex for a few instructions per acquire and
// release. TrimIfDue and DrainWakeFd belong to one thread, the one that
// trims.
class MemoryPolicy {
 public:
  // Makes the wake descriptor; without one (no descriptors left) the
  // policy still works, but WakeFd is -1.
  MemoryPolicy();
  // Unmaps the pooled blocks; none may be in use.
  ~MemoryPolicy();
  MemoryPolicy(const MemoryPolicy&) = delete;
  MemoryPolicy& operator=(const MemoryPolicy&) = delete;

  // Records that a buffer of `bytes` was freed (or is about to be); only
  // large ones arm the trim.
  void NoteRelease(size_t bytes);

  // When the next armed trim (of the arenas or the blocks) is due, for the
  // trimming loop's PollSet; nullopt when none is armed.
  std::optional<Clock::time_point> NextTrim() const;

  // A descriptor that becomes readable when a trim is armed from the
  // disarmed state, so that the trimming loop, asleep without a timeout
  // while one connection serves a burst, learns of it; -1 without one.
  // DrainWakeFd reads it empty.
  int WakeFd() const { return wake_.fd(); }
  void DrainWakeFd() const { wake_.Drain(); }

  // Trims the arenas when armed and quiet for kTrimQuiet, and unmaps the
  // pooled large blocks not in use when one was given back and none since
  // for kBlockQuiet; returns whether it did either.
  bool TrimIfDue();

  // A block from the pool, or a new mapping when every pooled one is in
  // use; an empty block when the system has no memory for one.
  LargeBlock AcquireLargeBlock();

  // Unmaps the pooled blocks not in use, as TrimIfDue does once quiet.
  // The adapter reaches it only through TrimIfDue; the pool's test calls it
  // to see the pool empty without waiting kBlockQuiet.
  void UnmapIdleBlocks();

  // The pooled blocks now mapped, in use or not. Nothing in the adapter
  // reads it: it is how the pool's test sees what the pool keeps.
  int MappedLargeBlocks() const;

 private:
  friend class LargeBlock;
  struct poolSlot {
    char* data = nullptr;
    bool busy = false;
  };

  // Arms `*last` with the time now; when it was disarmed, wakes the
  // trimming loop.
  void arm(std::atomic<int64_t>* last);
  // Marks pool slot `slot` free again (LargeBlock::reset).
  void giveBack(int slot);

  // Steady-clock ticks of the last large release; 0 when no trim is armed.
  std::atomic<int64_t> last_release_{0};
  // Steady-clock ticks of the last release of a pooled block; 0 when none
  // is idle and mapped since the last unmapping.
  std::atomic<int64_t> last_block_release_{0};
  // Signalled on each arming from the disarmed state. That the wake cannot
  // be lost matters: the trimming loop sleeps without a timeout while no
  // trim is armed, and a lost wake would keep a burst's memory until some
  // other wake (a connection) came.
  EventFd wake_;
  mutable std::mutex pool_mu_;
  poolSlot pool_[kPooledBlocks];  // guarded by pool_mu_; mapped lazily
};

}  // namespace tavisk
