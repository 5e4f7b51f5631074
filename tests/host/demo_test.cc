// Runs scripts/demo.sh, the scripted tour of the adapter with the example
// app, against the binaries of this build: it packages the example backend,
// serves it on 127.0.0.1, lets tavisk-app stage it, calls every method with
// tavisk-call and stops the adapter with SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "process/env.h"
#include "testutil/app_process.h"

namespace tavisk {
namespace {

#ifdef TAVISK_CALL_PATH

std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Runs the demo with DEMO_BUILD_DIR (and DEMO_CALL) set, standard error
// merged into standard output, bounded by a deadline.
testkit::RunResult runDemo(const std::string& call_path) {
  std::vector<std::string> env;
  for (const std::string& e : CurrentEnviron()) {
    if (e.rfind("DEMO_", 0) != 0) env.push_back(e);
  }
  env.push_back("DEMO_BUILD_DIR=" + dirOf(TAVISK_APP_PATH));
  env.push_back("DEMO_CALL=" + call_path);
  testkit::RunOptions opt;
  opt.env = env;
  opt.merge_output = true;
  opt.limit = std::chrono::seconds(120);
  return testkit::Run({std::string(TAVISK_SOURCE_DIR) + "/scripts/demo.sh"}, opt);
}

TEST(DemoScriptTest, TourPassesAgainstThisBuild) {
  testkit::RunResult run = runDemo(TAVISK_CALL_PATH);
  SCOPED_TRACE(run.out);
  ASSERT_TRUE(run.start_error.ok()) << run.start_error.message();
  EXPECT_EQ(run.status, 0);
  for (const char* want : {
           "tavisk-app: listening on ",
           "\"GET /tavisk-example.tar.gz HTTP/1.1\" 200",  // staged from the loopback server
           "staged backend: app/bin/tavisk",
           "\"app\":\"io.lodray.tavisk\",\"version\":\"0.3.0-example\"",  // help, version from the manifest
           "\"verdict\":\"example-only\"",                                // scan with a quoted path name
           "tavisk-call: backend: missing required param(s): path",       // err reply
           "\"decision\":\"allow\"",                                      // gate allows
           "{\"exit\":2,",                                                // gate blocks, stdin from the client's "-"
           "tavisk-call: method not found: tavisk.nope",
           "tavisk-app exit status: 0",
           "socket removed: yes",
           "demo: all 12 calls answered as expected",
       }) {
    EXPECT_NE(run.out.find(want), std::string::npos) << "missing: " << want;
  }
  EXPECT_EQ(run.out.find("FAILED"), std::string::npos);
}

// The demo checks what it shows: a client that answers every call with the
// same reply makes it fail.
TEST(DemoScriptTest, FailsWhenRepliesAreWrong) {
  testkit::TempDir dir;
  const std::string fake = dir.Join("tavisk-call");
  testkit::WriteFile(fake, "#!/bin/sh\necho '{}'\n", 0755);
  testkit::RunResult run = runDemo(fake);
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("FAILED: output lacks \"decision\":\"allow\""), std::string::npos);
  EXPECT_NE(run.out.find("FAILED: exit status 0, want 1"), std::string::npos);
  EXPECT_EQ(run.out.find("demo: all"), std::string::npos);
  // The adapter itself still stops cleanly.
  EXPECT_NE(run.out.find("socket removed: yes"), std::string::npos);
}

#else

TEST(DemoScriptTest, NeedsTaviskCall) { GTEST_SKIP() << "tavisk-call is not part of this build"; }

#endif

}  // namespace
}  // namespace tavisk
