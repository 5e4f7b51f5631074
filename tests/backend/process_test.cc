#include "backend/process.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace tavisk {
namespace {

// The adapter ignores SIGPIPE from start-up; so does this suite, so that a
// write to a vanished reader fails with EPIPE instead of ending the tests.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe =
    ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

TEST(ProcessTest, EchoRoundTrip) {
  ProcessSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "cat; echo err >&2; exit 7"};
  spec.has_stdin = true;
  spec.stdin_data = "hello";
  ProcessOutcome o = RunProcess(Context::Background(), spec);
  ASSERT_TRUE(o.start_error.ok()) << o.start_error.message();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.exit_code, 7);
  EXPECT_EQ(o.out.String(), "hello");
  EXPECT_EQ(o.err.String(), "err\n");
}

}  // namespace
}  // namespace tavisk
