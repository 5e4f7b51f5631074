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

}  // namespace tavisk::stage
