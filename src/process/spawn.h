// Starting a child: what to run (ProcessSpec), the owner of a started child
// (Child), and Spawn, which starts one with its pipes.
//
// The child is started without a copy of the adapter's address space
// (clone with CLONE_VM | CLONE_VFORK), with exactly the given argv and
// environment, standard input from a pipe or from /dev/null, standard
// output and error into pipes, no other descriptor of the adapter, default
// signal dispositions and an empty signal mask. It gets SIGKILL when the
// thread that started it ends, and so when the adapter dies by any means:
// a child must be reaped on the thread that started it (RunProcess does).
// Spawn is reentrant: calls on different threads share nothing.
//
// The death signal reaches the child alone. What the child starts in turn
// (a script's subprocesses) is reached through the child's own process
// group (own_group), which its owner kills when the run ends, and, where
// the adapter may create one, a PID namespace whose first process is the
// child (pid_namespace): when that process dies, by the death signal too,
// the kernel kills every other process in the namespace, so nothing it
// started outlives the adapter even after a SIGKILL.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "process/arg_vector.h"

namespace tavisk {

// The process groups of the children in flight that lead one, for the
// adapter's way out after SIGINT or SIGTERM: KillAll sends each SIGKILL, so
// that a backend's helpers do not outlive the adapter, which exits without
// waiting for its connection threads. A group is added by Spawn once its
// leader has started and removed by its Child just before the leader is
// reaped, under one mutex: every id held names a group of ours. After
// KillAll, a group added is killed at once. Owned by the caller of Spawn
// (main), alive as long as any child it was given to; thread-safe.
class RunningGroups {
 public:
  void Add(pid_t pgid);
  void Remove(pid_t pgid);
  void KillAll();

 private:
  std::mutex mu_;
  std::vector<pid_t> ids_;
  bool closed_ = false;
};

struct ProcessSpec {
  std::string path;              // executable, used as given (no lookup)
  ArgVector argv;                // argv[0] included
  std::vector<std::string> env;  // "NAME=value" entries: the whole environment
  bool has_stdin = false;        // false: /dev/null on standard input
  std::string stdin_data;
  bool merge_output = false;  // standard error into the standard-output pipe
  // The child leads a new process group, so that Child::KillGroup reaches
  // whatever it starts that stays in the group. A helper that leaves the
  // group (setsid, as a daemon does) is not reached.
  bool own_group = false;
  // Also the child is process 1 of a new PID namespace when the adapter
  // may create one (CAP_SYS_ADMIN, as root) and /proc shows the adapter's
  // own pids; elsewhere only its own group (SpawnedChild::namespace_error
  // says why). In the namespace every process goes when the child ends, a
  // helper started with setsid included. As process 1 the child ignores
  // signals sent from inside the namespace that it does not handle, and
  // inherits the orphans of its subprocesses (they are reaped when it
  // ends); the program sees 1 as its own pid. Implies own_group.
  bool pid_namespace = false;
  // With own_group: where the child's group is kept while it runs.
  RunningGroups* groups = nullptr;
};

// Owns one started child: its pid and, on kernels that have them (5.3 and
// later), a pidfd. Until the child is reaped its pid cannot be reused, so
// signals reach this child and no other. Move-only; one owning thread.
//
// A child that leads its own process group (`leads_group`) is kept as a
// zombie once it has ended, until Finish: its pid, and so the group's id,
// stays ours until then, and KillGroup cannot reach a stranger's group
// that took the number over.
//
// The destructor of a child that was not reaped sends it (and its group)
// SIGKILL and waits for it, so no way out of the code that started it (an
// error return, an exception such as std::bad_alloc while its output is
// collected) leaves it running or as a zombie. SIGKILL cannot be caught,
// so that wait is short.
class Child {
 public:
  Child() = default;
  // `groups`, when given, holds the child's group id until it is reaped.
  Child(pid_t pid, UniqueFd pidfd, bool leads_group = false, RunningGroups* groups = nullptr)
      : pid_(pid), pidfd_(std::move(pidfd)), group_(leads_group), groups_(leads_group ? groups : nullptr) {}
  ~Child() { abandon(); }
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 without a pidfd, when the caller
  // must poll Reap instead.
  int pollFd() const { return pidfd_.get(); }
  // Not yet seen to end.
  bool running() const { return pid_ > 0 && !ended_; }
  bool leads_group() const { return group_; }

  // SIGKILL to this child alone, not to processes it started. Does
  // nothing once it has ended.
  void Kill();
  // SIGKILL to every process of the child's group, the child included
  // while it runs; Kill for a child that does not lead a group. Does
  // nothing once it has been reaped.
  void KillGroup();
  // Collects the child's end if it has come; with `block`, waits for it.
  // True once the child has ended (a group leader then stays a zombie
  // until Finish; any other child is reaped), or once waiting for it
  // failed: then wait_error() says why ("waitid: ..."), the child has been
  // killed and waited for once more through its pidfd, and how it ended is
  // known only when that second wait succeeded. The group is not killed
  // after a failed wait: its id may no longer be ours.
  bool Reap(bool block);
  // Ends the run: kills what is left of the group (a group leader), and
  // reaps the child, waiting for it (killed first) if it still ran.
  void Finish();
  Error wait_error() const { return wait_error_; }

  // How it ended; valid once reaped. Neither exited nor a signal (0) when
  // the wait failed and its end stayed unknown.
  bool exited() const { return exited_; }
  int exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }

 private:
  void abandon();
  // Takes the group's id out of groups_: called before the id stops being ours.
  void forget();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool group_ = false;
  RunningGroups* groups_ = nullptr;
  bool ended_ = false;
  bool reaped_ = false;
  bool exited_ = false;
  int exit_code_ = 0;
  int term_signal_ = 0;
  Error wait_error_;
};

// A started child and the parent's ends of its pipes, close-on-exec and
// non-blocking (a failure to make an output end non-blocking is tolerated:
// the pump reads only after poll reported it readable).
struct SpawnedChild {
  Child child;
  UniqueFd stdin_w;   // valid when there are bytes to feed
  UniqueFd stdout_r;  // standard output, and standard error when merged
  UniqueFd stderr_r;  // invalid when merged
  // With ProcessSpec::pid_namespace: true when the child is process 1 of a
  // namespace of its own; else why not (the clone's refusal, or /proc not
  // showing the adapter's pids), and the child leads only its own group.
  bool in_pid_namespace = false;
  Error namespace_error;
};

// Starts `spec`. Fails, with nothing started, on an argument or environment
// entry holding a NUL byte (the program would see it cut short there), on
// a pipe failure, or when a step of the start fails: the error, "CALL PATH:
// ...", names the call of that step, the path and its errno ("execve PATH:
// no such file or directory" for a missing program; "clone", "prctl
// PR_SET_PDEATHSIG", "dup3", "close_range", "rt_sigprocmask", ... for the
// others). Also fails when the input
// pipe cannot be made non-blocking ("fcntl O_NONBLOCK: ..."); the child,
// started by then, is killed and reaped before Spawn returns.
Result<SpawnedChild> Spawn(const ProcessSpec& spec);

// The fault seam of Spawn's raw steps. Asked before each step with the
// name of its call ("rt_sigprocmask" for the mask the parent blocks around
// the clone and again for the child's empty one, "clone", "prctl",
// "getppid", "setpgid", "open" for /dev/null, "dup3" for each of 0-2,
// "close_range", "execve"), it returns 0 to let the step run, or the errno
// with which the step fails instead, as if the call had failed. After the
// clone it runs in the child, which shares the adapter's memory while the
// parent thread sleeps: it may make no call but raw system calls, take no
// lock and write nothing but counters of its own.
using SpawnFault = int (*)(const char* step);

// Sets the seam for the starts that follow; nullptr removes it. Without
// one, a preloaded library's exported `int tavisk_fault_spawn_step(const
// char*)` is the seam (looked up once, with dlsym), else there is none.
// Tests set it before they start children and clear it after.
void SetSpawnFaultForTesting(SpawnFault fault);

}  // namespace tavisk
