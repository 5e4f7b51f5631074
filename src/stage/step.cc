#include "stage/step.h"

#include "common/context.h"
#include "common/text.h"
#include "process/env.h"
#include "process/run.h"

namespace tavisk::stage {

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
    CancelHandle cancel;
    Context ctx = Context::WithTimeout(parent, deadline, &cancel);
    o = RunProcess(ctx, spec, RunLimits{.capture_limit = maxStepOutputBytes});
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
