// The adapter ignores SIGPIPE from start-up; so does every test binary, so
// that a write to a vanished reader (a child that exits without reading its
// input) fails with EPIPE instead of ending the tests.
#include <gtest/gtest.h>
#include <signal.h>

namespace {

class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
[[maybe_unused]] ::testing::Environment* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

}  // namespace
