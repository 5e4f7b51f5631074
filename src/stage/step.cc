#include "stage/step.h"

#include <atomic>

#include "common/context.h"
#include "common/log.h"
#include "common/text.h"
#include "process/env.h"
#include "process/run.h"

namespace tavisk::stage {

void containStagingChild(ProcessSpec* spec) { spec->pid_namespace = true; }

namespace {

// Said once per process, on the first staging child that ran without a
// PID namespace: a start as a user without CAP_SYS_ADMIN runs them all so.
void noteNoNamespace(const Error& why) {
  static std::atomic<bool> said{false};
  if (!why || said.exchange(true)) return;
  Log("tavisk-app: staging children run without a PID namespace (" + why.message() +
      "): their subprocesses end with their process group, but not when the adapter is killed with SIGKILL");
}

}  // namespace

Error runStep(const Context& parent, const Result<std::string>& path, const std::vector<std::string>& argv,
              std::chrono::milliseconds deadline, const std::string& what) {
  ProcessOutcome o;
  if (!path.ok()) {
    o.start_error = path.error();
  } else {
    ProcessSpec spec;
    spec.path = *path;
    spec.argv = argv;
    spec.env = CurrentEnviron();
    spec.merge_output = true;
    containStagingChild(&spec);
    CancelHandle cancel;
    Context ctx = Context::WithTimeout(parent, deadline, &cancel);
    // RunProcess in two steps, so that the note comes before the step runs.
    Result<SpawnedChild> s = ctx.Err() ? Result<SpawnedChild>(ctx.Err()) : Spawn(spec);
    if (!s.ok()) {
      o.start_error = s.error();
    } else {
      noteNoNamespace(s->namespace_error);
      capBuffer out(maxStepOutputBytes);
      o = RunSpawned(ctx, spec, &*s, &out, nullptr);
      o.out = std::move(out);
    }
  }
  Error cause = ClassifyOutcome(o).failure;
  if (!cause) return Error();
  std::string msg = what + ": " + cause.message() + ": ";
  msg += TrimSpace(o.out.Bytes());
  if (o.out.truncated()) msg += " [output truncated]";
  return Error::Wrap(std::move(msg), std::move(cause));
}

Error runInstallStepWithin(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(execPath);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = execPath + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) what.push_back(' ');
    what += args[i];
  }
  // The staged file itself, never a search-path lookup: a bare relative
  // name (empty app root) is taken from the working directory.
  const std::string path = execPath.find('/') == std::string::npos ? "./" + execPath : execPath;
  return runStep(ctx, path, argv, deadline, what);
}

Error runInstallStep(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args) {
  return runInstallStepWithin(ctx, execPath, args, stepTimeout);
}

}  // namespace tavisk::stage
