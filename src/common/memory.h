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

// Trims when armed and quiet for kTrimQuiet; returns whether it trimmed.
bool TrimIfDue();

}  // namespace tavisk
