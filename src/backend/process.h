// Spawn-and-wait: starts one child process and waits for it, its pipes and a
// context in a single poll loop. Used by the backend runner for every call
// and by staging for `tar` and install steps.
//
// The child is started with posix_spawn (no copy of the adapter's address
// space), with exactly the given argv and environment, standard input from a
// pipe fed with `stdin_data` or from /dev/null, standard output and error
// into pipes drained to end of file into capBuffers (the excess read and
// dropped), no other descriptor of the adapter, default signal dispositions
// and an empty signal mask. The wait uses a pidfd: when the context ends the
// child alone gets SIGKILL; `grace` runs from the first of child exit or
// context end, after which a child still running is killed and pipes still
// open are closed. The child is always reaped before RunProcess returns.
//
// RunProcess is reentrant: calls on different threads share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tavisk {

// Holds at most `limit` bytes of one output stream; the rest is counted as
// accepted and dropped, setting `truncated`. One writer; read after the wait.
class capBuffer {
 public:
  explicit capBuffer(int64_t limit) : limit_(limit) {}
  // Always accepts the whole of p.
  size_t Write(std::string_view p);
  const std::string& Bytes() const { return buf_; }
  std::string String() const { return buf_; }
  // Moves the bytes out, leaving the buffer empty (its truncated flag stays).
  std::string Take() { return std::move(buf_); }
  bool truncated() const { return truncated_; }
  int64_t limit() const { return limit_; }

 private:
  std::string buf_;
  int64_t limit_;
  bool truncated_ = false;
};

struct ProcessSpec {
  std::string path;               // executable, used as given (no lookup)
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  bool has_stdin = false;         // false: /dev/null on standard input
  std::string stdin_data;
  bool merge_output = false;  // standard error into the standard-output capture
  int64_t capture_limit = INT64_MAX;
  std::chrono::milliseconds grace{5000};
};

struct ProcessOutcome {
  Error start_error;    // set when the child never started (context ended, spawn failed)
  bool exited = false;  // ended by exit(); exit_code valid
  int exit_code = 0;
  int term_signal = 0;         // signal that ended it, when not exited
  bool kill_sent = false;      // SIGKILL sent because the context ended
  bool grace_overrun = false;  // pipes closed (or child killed) when grace passed
  Error ctx_err;               // the context's error when it ended during the run
  capBuffer out{INT64_MAX};
  capBuffer err{INT64_MAX};
};

ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec);

// Looks `file` up in the directories of `path_env` (a PATH value) in order.
// A name holding "/" is returned unchanged. A match in a relatively named
// directory ("." or an empty entry) fails; an empty PATH finds nothing.
Result<std::string> LookPath(std::string_view file, std::string_view path_env);

// The adapter's PATH (empty when unset), its whole environment.
std::string PathEnv();
std::vector<std::string> CurrentEnviron();

}  // namespace tavisk
