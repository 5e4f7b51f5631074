// The child side of Spawn: what the child runs between the clone and its
// execve, and the clone itself. Private to process/; spawn.cc is the parent
// side (pipes, the signal mask around the clone, pidfd, Child).
//
// The child runs in the adapter's memory (CLONE_VM | CLONE_VFORK) while the
// thread that made it sleeps. It reads only its childArgs and the argv and
// envp they point to, writes only its own stack and the failure fields of
// childArgs, and calls nothing but syscall(2) and the fault seam below.
#pragma once

#include <sys/types.h>

#include "process/spawn.h"

namespace tavisk {

// The raw steps of a start, in their order. The name of each is the key the
// fault seam is asked with and, with spawnStepError, the call an error of
// the start names.
enum class spawnStep : int {
  kNone,
  kMmap,          // the child's stack (parent)
  kBlockSignals,  // every signal blocked around the clone (parent)
  kClone,         // (parent)
  kDeathSignal,   // prctl PR_SET_PDEATHSIG
  kParentCheck,   // getppid, or /proc/self/stat in a new PID namespace
  kOwnGroup,      // setpgid
  kDevNull,       // standard input from /dev/null
  kDup3,          // onto 0, 1 and 2
  kCloseRange,    // every descriptor from 3 up
  kEmptyMask,     // rt_sigprocmask
  kExecve,
};

// The seam's key for `step`: the call's own name ("clone", "prctl",
// "dup3", "close_range", "execve", ...).
const char* spawnStepKey(spawnStep step);
// The call that a failed start names: the key, made precise where one name
// covers two calls ("prctl PR_SET_PDEATHSIG", "read /proc/self/stat").
const char* spawnStepError(spawnStep step, bool new_pid_ns);

// What the child needs, prepared by the parent before the clone.
struct childArgs {
  const char* path;
  char* const* argv;
  char* const* envp;
  int in;  // -1: /dev/null
  int out;
  int err;
  pid_t parent;  // the adapter's pid, seen from the child as its parent
  bool own_group;
  // The child is process 1 of a new PID namespace: getppid gives 0 there,
  // so the parent is read from /proc/self/stat, which shows the pids of
  // the adapter's namespace (checked by the parent before the clone).
  bool new_pid_ns;
  // The fault seam for this start, or null (see SpawnFault).
  SpawnFault fault;
  // The step that failed and its errno, written by the child before it
  // exits; kNone and 0 when execve succeeded.
  spawnStep failed_step;
  int failed_errno;
};

// The errno that the seam asks `step` to fail with, or 0 to run it. Safe in
// the child: it only calls the seam, which must be as raw as the child.
int spawnFault(const childArgs* a, spawnStep step);

// The child: every handler to SIG_DFL, death signal, parent check, process
// group, standard streams, nothing else inherited, an empty mask, execve.
// Never returns; on a failed step it records it in `arg` and exits 127.
int childMain(void* arg);

// clone(2) with the child on `stack_top` running fn(arg), which never
// returns. Returns the pid or the negated errno.
pid_t rawClone(int (*fn)(void*), void* stack_top, unsigned long flags, void* arg);

}  // namespace tavisk
