// The signals that stop the adapter, SIGINT and SIGTERM: blocked before any
// other thread starts and read by one watcher thread, which cancels the
// signal context on the first of them. SIGPIPE is ignored, so that a write
// to a peer that went away fails with EPIPE instead of ending the process.
#pragma once

#include <atomic>

#include "common/context.h"

namespace tavisk {

// What the signal watcher shares with the main thread; lives until the
// process ends.
struct SignalWatch {
  CancelHandle handle;
  std::atomic<int> first{0};  // the signal that ended the context, 0 before
};

// Ignores SIGPIPE for the whole process; a child starts with the default
// dispositions all the same (process/spawn.h).
void IgnoreSigpipe();

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started
// later) and starts a thread that cancels the returned context on the first
// of them and stores it in `watch->first`. Later signals stay blocked and
// pending: they change nothing, and the process ends with _exit, which
// never unblocks them. A failure (no thread, no eventfd) is fatal: without
// the watcher the adapter could not stop. Call once, from the main thread,
// before any other thread starts.
Context StartSignalContext(SignalWatch* watch);

// Ends the process as the default effect of `sig` would have: for a
// signal that came during staging, once staging has killed its child and
// removed its download. The exit status is the signal's; nothing is logged.
[[noreturn]] void DieOf(int sig);

}  // namespace tavisk
