// Handing freed memory back to the system after a burst.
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
// Lock-free; any thread may note, one thread (the accept loop) trims.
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
// the arenas are trimmed. Blocks beyond those in use at once get mappings of their own,
// unmapped when given back. The pool takes a mutex for a few instructions
// per acquire and release.
#pragma once

#include <chrono>
#include <cstddef>

namespace tavisk {

inline constexpr std::chrono::milliseconds kTrimQuiet{1000};
// Buffers at least this large count as large.
inline constexpr size_t kLargeBufferBytes = 64 * 1024;

// Records that a buffer of `bytes` was freed (or is about to be); only
// large ones arm the trim.
void NoteRelease(size_t bytes);

// Milliseconds until an armed trim is due, for a poll timeout; -1 when no
// trim is armed.
int TrimPollTimeoutMs();

// A descriptor that becomes readable when a trim is armed from the
// disarmed state, so that the trimming loop, asleep without a timeout
// while one connection serves a burst, learns of it; -1 without one. Made
// on the first call and never closed. DrainTrimWakeFd reads it empty.
int TrimWakeFd();
void DrainTrimWakeFd();

// Trims the arenas when armed and quiet for kTrimQuiet, and unmaps the
// pooled large blocks not in use when one was given back and none since for
// kBlockQuiet; returns whether it did either.
bool TrimIfDue();

inline constexpr size_t kLargeBlockBytes = 4 * 1024 * 1024;
inline constexpr int kPooledBlocks = 4;
inline constexpr std::chrono::milliseconds kBlockQuiet{200};

// One block of kLargeBlockBytes writable bytes, owned from AcquireLargeBlock
// to its destruction, which gives it back (and arms the block trim). Move-only;
// one owner at a time, used from one thread at a time. The contents of a
// fresh block are unspecified.
class LargeBlock {
 public:
  LargeBlock() = default;
  ~LargeBlock() { reset(); }
  LargeBlock(LargeBlock&& o) noexcept : data_(o.data_), slot_(o.slot_) { o.data_ = nullptr; }
  LargeBlock& operator=(LargeBlock&& o) noexcept;
  LargeBlock(const LargeBlock&) = delete;
  LargeBlock& operator=(const LargeBlock&) = delete;

  // Null for an empty block (default-made, moved from, or no memory).
  char* data() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  void reset();

 private:
  friend LargeBlock AcquireLargeBlock();
  LargeBlock(char* data, int slot) : data_(data), slot_(slot) {}
  char* data_ = nullptr;
  int slot_ = -1;  // the pool slot, or -1 for a mapping of its own
};

// A block from the pool, or a new mapping when every pooled one is in use;
// an empty block when the system has no memory for one. Thread-safe.
LargeBlock AcquireLargeBlock();

// Unmaps the pooled blocks not in use, as TrimIfDue does once quiet.
void UnmapIdleBlocks();

// The pooled blocks now mapped, in use or not.
int MappedLargeBlocks();

}  // namespace tavisk
