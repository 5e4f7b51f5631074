// Spawn-and-wait: RunProcess starts one child (Spawn), pumps its pipes and
// waits for it and a context in one poll loop, and reports how it ended in
// a ProcessOutcome; ClassifyOutcome is the one reading of that outcome,
// shared by the backend runner and by staging (tar, install steps).
//
// The wait uses the child's pidfd. When the context ends the child gets
// SIGKILL, with its whole group when it leads one (ProcessSpec::own_group),
// and the run ends at once: what its pipes hold then is read, and a pipe
// still held open (by a process that left the group) is closed. After the
// child's exit `grace` bounds how long its output may stay open; then the
// pipes are closed. When the run ends, whatever is left of the child's
// group is killed, and the child is reaped before RunProcess returns, also
// when a sink throws (the Child destructor kills and reaps it).
//
// A read of its output, the write of its input, the poll or the wait that
// fails (any errno but EINTR, EAGAIN, and EPIPE on the input) fails the run:
// the child is killed and reaped, and the outcome carries the error.
//
// RunProcess is reentrant: calls on different threads share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "process/sink.h"
#include "process/spawn.h"

namespace tavisk {

// How long the output pipes may stay open, and the child may go on running,
// after the child ended or the context ended, unless a caller asks for less.
inline constexpr std::chrono::milliseconds kDefaultGrace{5000};

// How RunProcess collects a run; what it starts is the ProcessSpec.
struct RunLimits {
  // Bytes held of each stream by RunProcess's own capture (ProcessOutcome's
  // out and err); the rest is read and dropped.
  int64_t capture_limit = INT64_MAX;
  std::chrono::milliseconds grace = kDefaultGrace;
};

struct ProcessOutcome {
  Error start_error;    // set when the child never started (context ended, spawn failed)
  bool exited = false;  // ended by exit(); exit_code valid
  int exit_code = 0;
  int term_signal = 0;  // signal that ended it, when not exited
  // SIGKILL sent because the context ended while the child ran or its
  // output was still open.
  bool kill_sent = false;
  bool grace_overrun = false;  // pipes closed (or child killed) when grace passed
  Error ctx_err;               // the context's error when it ended during the run
  // Set when the run failed after the start: a read, write, poll or wait
  // failed ("read stdout: input/output error"). The child was killed then;
  // what was captured is incomplete.
  Error run_error;
  std::chrono::milliseconds grace{0};  // the bound that applied
  // With ProcessSpec::pid_namespace, why the child ran without a PID
  // namespace of its own (SpawnedChild::namespace_error); empty when it
  // had one.
  Error namespace_error;
  // The capture of RunProcess(ctx, spec, limits): at most
  // limits.capture_limit bytes of each stream. Left empty when the caller
  // brings its own sinks.
  capBuffer out{INT64_MAX};
  capBuffer err{INT64_MAX};
};

// Runs `spec` to its end under `ctx`, capturing both streams into the
// outcome's out and err.
ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec, const RunLimits& limits = {});

// The same, writing standard output (with standard error when merged) into
// `out` and standard error into `err` as the bytes arrive. The sinks are
// borrowed for the call; `err` is unused when the output is merged. Only
// limits.grace applies: what the sinks keep is their own business.
ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec, OutputSink* out, OutputSink* err,
                          const RunLimits& limits = {});

// The part of RunProcess after the start: pumps and waits for `s`, which
// Spawn returned and which is borrowed for the call, with stdin_data as its
// input; the child is reaped when it returns. Tests hand it pipe ends of
// their own.
ProcessOutcome RunSpawned(const Context& ctx, const ProcessSpec& spec, SpawnedChild* s, OutputSink* out,
                          OutputSink* err, const RunLimits& limits = {});

// How a run ended, read once from its outcome.
struct Verdict {
  // False when the child never started; `failure` then says why.
  bool started = false;
  // The exit status: 0, the exit code (1 to 255), or -1 when a signal ended
  // the child, the kill at the context's end included.
  int status = 0;
  // Why the child did not succeed, the text its callers put in messages:
  // the start error, "exit status 3", "signal: <name>" ("signal: hangup"),
  // or "signal: killed: <context error>" whenever the context's kill was
  // sent, however the child then ended. Empty when it exited 0 unkilled.
  Error failure;
  // Set when the child exited 0 but the run may still be incomplete: the
  // context's kill had been sent (the context's error), or its output was
  // held open past the grace ("output streams still open 5s after exit").
  // Staging accepts the second; the backend runner accepts neither.
  Error cut_short;
  // The outcome's run_error: the run failed whatever the child's status,
  // which is then not to be read. `failure` holds the same error.
  Error run_error;
};

Verdict ClassifyOutcome(const ProcessOutcome& o);

}  // namespace tavisk
