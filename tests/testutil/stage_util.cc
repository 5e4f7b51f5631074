#include "testutil/stage_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/context.h"
#include "common/fd.h"
#include "process/env.h"
#include "process/run.h"
#include "stage/manifest.h"

namespace tavisk::testkit {

std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::string& stdin_data) {
  auto path = LookPath(argv.at(0), PathEnv());
  if (!path.ok()) {
    fprintf(stderr, "RunTool: %s\n", path.error().message().c_str());
    return std::nullopt;
  }
  ProcessSpec spec;
  spec.path = *path;
  spec.argv = argv;
  spec.env = CurrentEnviron();
  spec.has_stdin = true;
  spec.stdin_data = stdin_data;
  CancelHandle cancel;
  Context ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60), &cancel);
  ProcessOutcome o = RunProcess(ctx, spec);
  if (o.start_error || !o.exited || o.exit_code != 0) {
    fprintf(stderr, "RunTool %s failed (%s, exit %d): %s\n", argv[0].c_str(), o.start_error.message().c_str(),
            o.exit_code, std::string(o.err.Bytes()).c_str());
    return std::nullopt;
  }
  return std::string(o.out.Bytes());
}

std::string HostPlatformMembers() {
  return R"("os":")" + std::string(stage::hostOS) + R"(","arch":")" + std::string(stage::hostArch) + "\"";
}

std::string_view OtherArch() { return stage::hostArch == "amd64" ? "arm64" : "amd64"; }

}  // namespace tavisk::testkit
