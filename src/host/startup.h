// Process-wide settings that main makes once at start-up, before any other
// thread starts: the allocator's tuning and the descriptor limit.
#pragma once

namespace tavisk {

// Backend output, output records and reply frames reach megabytes. With
// glibc's defaults such buffers end up in per-thread arenas once one has
// been freed and stay resident: ~100 MiB after 16 parallel calls that each
// printed 4 MiB, against 4.7 MiB with these settings. Buffers above 2 MiB
// get their own mapping, returned when freed; up to 4 MiB of free arena
// memory is kept, so the buffers of ordinary replies (a 900 KiB output
// included) are reused without fresh page faults (trimming at the default
// 128 KiB made each such call fault its pages in again: 4x slower); two
// arenas bound what is kept. The trim after a burst is the memory policy's
// (common/memory.h).
void TuneMalloc();

// Raises the soft limit on open descriptors to the hard one: each
// connection holds a descriptor and each backend run three more, and the
// usual soft limit of 1024 would cap the adapter at a few hundred
// connections. A failure leaves the limit as it was.
void RaiseFileLimit();

}  // namespace tavisk
