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
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace tavisk {

struct ProcessSpec {
  std::string path;               // executable, used as given (no lookup)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  bool has_stdin = false;         // false: /dev/null on standard input
  std::string stdin_data;
  bool merge_output = false;  // standard error into the standard-output pipe
};

// Owns one started child: its pid and, on kernels that have them (5.3 and
// later), a pidfd. Until the child is reaped its pid cannot be reused, so
// signals reach this child and no other. Move-only; one owning thread.
//
// The destructor of a child that was not reaped sends it SIGKILL and waits
// for it, so no way out of the code that started it (an error return, an
// exception such as std::bad_alloc while its output is collected) leaves it
// running or as a zombie. SIGKILL cannot be caught, so that wait is short.
class Child {
 public:
  Child() = default;
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  ~Child() { abandon(); }
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has ended; -1 without a pidfd, when the caller
  // must poll Reap instead.
  int pollFd() const { return pidfd_.get(); }
  bool running() const { return pid_ > 0 && !reaped_; }

  // SIGKILL to this child alone, not to processes it started. Does
  // nothing once it has been reaped.
  void Kill();
  // Collects the child's end if it has come; with `block`, waits for it.
  // True once the child has been reaped, or once waiting for it failed:
  // then wait_error() says why ("waitid: ..."), the child has been killed
  // and waited for once more through its pidfd, and how it ended is known
  // only when that second wait succeeded.
  bool Reap(bool block);
  Error wait_error() const { return wait_error_; }

  // How it ended; valid once reaped. Neither exited nor a signal (0) when
  // the wait failed and its end stayed unknown.
  bool exited() const { return exited_; }
  int exit_code() const { return exit_code_; }
  int term_signal() const { return term_signal_; }

 private:
  void abandon();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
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
};

// Starts `spec`. Fails, with nothing started, on an argument or environment
// entry holding a NUL byte (the program would see it cut short there), on
// a pipe or spawn set-up failure, or when the start fails (the error,
// "posix_spawn PATH: ...", names the path and the errno of the failed step,
// execve's for a missing or non-executable program). Also fails when the input
// pipe cannot be made non-blocking ("fcntl O_NONBLOCK: ..."); the child,
// started by then, is killed and reaped before Spawn returns.
Result<SpawnedChild> Spawn(const ProcessSpec& spec);

}  // namespace tavisk
