// Staging's helper programs (`tar`, install steps): run one to its end and
// turn a failure into its message.
//
// Runs on the start-up thread, one child at a time; the child is always
// reaped before runStep returns, and with it ends everything it started:
// each staging child is process 1 of a PID namespace of its own where the
// adapter may create one (as root), so that even a SIGKILL of the adapter
// ends its subprocesses, and leads a process group of its own everywhere,
// which is killed when the run ends or its context does. Without the
// namespace the first such child says so in one dated line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/memory.h"
#include "process/spawn.h"

namespace tavisk::stage {

// Marks `spec` as a staging child: the containment described above. Every
// program staging runs is started so.
void containStagingChild(ProcessSpec* spec);

// The most bytes of a helper's combined output kept for its failure
// message, as much as the backend runner keeps of one stream; the rest is
// read and dropped. A hostile archive makes `tar -xzf` print gigabytes of
// errors (2000 members with 1,000,000-byte names: 2 GB).
inline constexpr int64_t maxStepOutputBytes = kMaxStreamBytes;

// Each run of a helper program, tar or an install step, is bounded to 120
// seconds.
inline constexpr std::chrono::seconds stepTimeout{120};

// Runs `path` (a lookup whose error counts as a failure to start) with
// `argv` (argv[0] included), the adapter's whole environment and working
// directory, /dev/null on standard input and standard output and error
// collected together, under `deadline`. Fails when it cannot start, exits
// with a status other than 0 or is killed at the deadline, with
// "<what>: <cause>: <collected output, trimmed>"; the cause stays attached.
// When the output went past maxStepOutputBytes the message ends in the
// trimmed first part and " [output truncated]". When `ctx` ends the child
// is killed and reaped, and the step fails with the context's error.
Error runStep(const Context& ctx, const Result<std::string>& path, const std::vector<std::string>& argv,
              std::chrono::milliseconds deadline, const std::string& what);

// Runs `execPath` with `args` with the whole environment, /dev/null on
// standard input and both output streams collected together. Fails with
// "<execPath> <args joined by blanks>: <cause>: <trimmed output>", the
// output cut at maxStepOutputBytes as tar's is.
Error runInstallStep(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args);
// The same with its deadline as a parameter (for tests).
Error runInstallStepWithin(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline);

}  // namespace tavisk::stage
