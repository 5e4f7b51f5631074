// Runner: runs the backend tool once per forwarded call and shapes what it
// printed into the reply payload.
//
// A Runner is built once at start-up by NewRunner and only read afterwards;
// every connection shares it and calls Run concurrently. Run takes no lock
// of its own (a capture past a megabyte takes the block pool's for a
// moment) and keeps no state between calls: each call builds its own
// argument vector, environment, pipes and buffers, all gone when it
// returns (a large block goes back to the pool). The adapter's environment
// is read on every call, and never changed after start-up.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/argv.h"
#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/memory.h"
#include "process/arg_vector.h"
#include "process/run.h"
#include "process/spawn.h"

namespace tavisk {

// The most bytes held of each output stream of one run; the rest is read
// and dropped so the backend never blocks on a full pipe.
inline constexpr int64_t maxOutputBytes = kMaxStreamBytes;
// A capture that outgrows the heap buffer moves into one large block only
// when its limit fits one (process/sink.h): a full 4 MiB output must.
static_assert(maxOutputBytes <= static_cast<int64_t>(kLargeBlockBytes), "a full capture must fit one large block");
// Variables passed to the backend when the adapter has them, in this order.
inline constexpr std::array<std::string_view, 6> baseEnvKeys = {"PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR"};

// What one Run did, for an operator's log: filled as far as the run got,
// when the caller passes one. Owned by the caller, written only by the Run
// it was passed to.
struct RunReport {
  // The argument vector of the process (base[0] first) once it was built:
  // the one the start was given, moved here once the run is over (no copy
  // is made while it runs); the Call's standard input is never kept, only
  // its length.
  bool has_argv = false;
  ArgVector argv;
  size_t stdin_bytes = 0;
  // Set once the backend started; the fields below it are valid then.
  bool started = false;
  bool exited = false;  // exit_code valid; else term_signal ended it
  int exit_code = 0;
  int term_signal = 0;
  std::chrono::milliseconds duration{0};  // from the start to the end of the wait
  size_t stdout_bytes = 0;                // bytes captured (at most maxOutputBytes each)
  size_t stderr_bytes = 0;
  bool truncated = false;  // either stream lost bytes to the bound
  // Set when Run answered with the backend's own JSON value; a successful
  // Run without it answered with the output record.
  bool passed_json = false;
};

// `memory`, when given, lends each run's capture its large blocks
// (common/memory.h) and must outlive the Runner; without it a capture of
// more than a megabyte grows a string. Each run leads a process group of
// its own, which ends with the run (a helper that detaches itself with
// setsid is left alone); `groups`, when given, holds the groups of the runs
// in flight, so that the adapter's way out can end them (process/spawn.h),
// and must outlive the Runner.
class Runner {
 public:
  Runner(std::vector<std::string> base, std::vector<std::string> envKeys, MemoryPolicy* memory = nullptr,
         RunningGroups* groups = nullptr)
      : base_(std::move(base)), envKeys_(std::move(envKeys)), memory_(memory), groups_(groups) {}
  // For tests: a shorter wait bound than kDefaultGrace.
  Runner(std::vector<std::string> base, std::vector<std::string> envKeys, std::chrono::milliseconds grace)
      : base_(std::move(base)), envKeys_(std::move(envKeys)), grace_(grace) {}

  // Runs base[0] with base[1:] and the call's arguments, the reduced
  // environment and the call's Stdin, under `ctx`. Returns the backend's
  // own output, compacted, when it exited 0 and printed exactly one JSON
  // value, else the output record
  // {"exit":N,"stderr":"...","stdout":"...","truncated":b}.
  // Fails with "backend: no base command configured", the missing-parameter
  // error (unchanged), or "backend: <base[0]>: <cause>: <stderr>" when the
  // backend could not start, the context had ended before the start, or it
  // exited 0 after the context's kill or with its output held open past the
  // wait bound; the cause stays reachable to Is(). A non-null `report` is
  // filled with what happened; nothing is measured or copied without one.
  // The call is consumed: what the argument vector is built from goes as
  // soon as it is built, before the start (a caller that keeps its Call
  // passes a copy).
  Result<json::Compact> Run(const Context& ctx, const Spec& spec, Call call, RunReport* report = nullptr) const;

  // "NAME=value" for each name of baseEnvKeys, then of envKeys, that the
  // adapter's environment holds (the empty value included). May name a
  // variable twice; the start keeps the last entry of each name.
  std::vector<std::string> childEnv() const;

 private:
  // Run's part from the lookup of base[0] on, with ps.argv and the input set.
  Result<json::Compact> start(const Context& ctx, ProcessSpec* ps, RunReport* report) const;

  std::vector<std::string> base_;
  std::vector<std::string> envKeys_;
  std::chrono::milliseconds grace_ = kDefaultGrace;
  MemoryPolicy* memory_ = nullptr;
  RunningGroups* groups_ = nullptr;
};

Runner NewRunner(std::vector<std::string> base, std::vector<std::string> envKeys, MemoryPolicy* memory = nullptr,
                 RunningGroups* groups = nullptr);

// The reply of a run that ended with exit `status` and was not cut short,
// from its captures: the backend's standard output, trimmed and compacted,
// when the status is 0 and that output is exactly one JSON value and lost
// nothing to the bound; else the output record. `*out` may be emptied.
// Sets `*passed_json`, when given, for the first case. Run's last step; the
// fuzzer drives it with captures of its own.
json::Compact ShapeOutput(int status, capBuffer* out, const capBuffer& err, bool* passed_json);

}  // namespace tavisk
