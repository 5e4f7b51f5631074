/*
 * Tests runInstallStep, which runs a program with the given arguments and the whole process
 * environment, with standard input on the null device. It returns no error on exit 0. On failure
 * it returns "path args: status: output", where the output is the program's stdout and stderr
 * trimmed of surrounding blanks. runInstallStepWithin adds a time limit. The output kept in a
 * message is capped at maxStepOutputBytes, and the cut is marked.
 */
#include "stage/step.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/kit.h"

namespace tavisk::stage {
namespace {

using namespace std::chrono_literals;
using testkit::ReadFileOrEmpty;
using testkit::TempDir;
using testkit::WriteFile;

TEST(InstallStepTest, RunsWithWholeEnvironmentAndReportsFailures) {
  TempDir dir;
  const std::string log = dir.Join("log");
  testkit::ScopedEnv env("STAGE_STEP_LOG", log);
  ASSERT_TRUE(WriteFile(dir.Join("ok"), "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$STAGE_STEP_LOG\"\necho noise\n", 0755));
  // An empty argument is passed through as its own argument, so the log shows "||". A successful
  // step's output appears nowhere.
  ASSERT_TRUE(runInstallStep(Context::Background(), dir.Join("ok"), {"a", "", "b c"}).ok());
  EXPECT_EQ(ReadFileOrEmpty(log), "a||b c|");

  ASSERT_TRUE(WriteFile(dir.Join("fail"), "#!/bin/sh\nread x; echo \"  out $x\"; echo ' err ' >&2; exit 3\n", 0755));
  Error e = runInstallStep(Context::Background(), dir.Join("fail"), {"x", "y"});
  // Standard input is the null device, so `read` sees nothing.
  EXPECT_EQ(e.message(), dir.Join("fail") + " x y: exit status 3: out \n err");

  e = runInstallStep(Context::Background(), dir.Join("absent"), {"x"});
  // A program that cannot be started still yields a message led by the command line.
  EXPECT_EQ(e.message().rfind(dir.Join("absent") + " x: ", 0), 0u) << e.message();

  ASSERT_TRUE(WriteFile(dir.Join("slow"), "#!/bin/sh\necho started\nexec sleep 30\n", 0755));
  // The limit kills the sleeping process. The message joins the kill, the context error and the
  // output printed so far, and Is still finds ErrDeadlineExceeded.
  e = runInstallStepWithin(Context::Background(), dir.Join("slow"), {"z"}, 300ms);
  EXPECT_EQ(e.message(), dir.Join("slow") + " z: signal: killed: context deadline exceeded: started");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
}

TEST(InstallStepTest, OutputInTheMessageIsCappedAndMarked) {
  TempDir dir;
  // 4 MiB and one byte more, then end of line and a failure.
  ASSERT_TRUE(WriteFile(dir.Join("loud"), "#!/bin/sh\nhead -c 4194305 /dev/zero | tr '\\0' x; echo; exit 1\n", 0755));
  // Exactly the cap with no newline after it is kept whole and unmarked. One byte more is cut back
  // to the cap and marked.
  ASSERT_TRUE(WriteFile(dir.Join("exact"), "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' x; exit 1\n", 0755));
  const std::string cap(maxStepOutputBytes, 'x');
  Error e = runInstallStep(Context::Background(), dir.Join("loud"), {"a"});
  EXPECT_TRUE(e.message() == dir.Join("loud") + " a: exit status 1: " + cap + " [output truncated]")
      << e.message().substr(0, 200) << " ... " << e.message().size() << " bytes";
  e = runInstallStep(Context::Background(), dir.Join("exact"), {"a"});
  EXPECT_TRUE(e.message() == dir.Join("exact") + " a: exit status 1: " + cap)
      << e.message().substr(0, 200) << " ... " << e.message().size() << " bytes";
}

}  // namespace
}  // namespace tavisk::stage
