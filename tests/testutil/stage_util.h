// Helpers for the staging tests: their fixture (a loopback server, an app
// root and TMPDIR) and the install-manifest members of this build's
// platform. The general kit (directories, files, environment, running
// tools) is testutil/kit.h, included here.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "testutil/kit.h"
#include "testutil/stage_http_server.h"

namespace tavisk::testkit {

// The "os" and "arch" members of an install-manifest asset for the platform
// that the adapter was built for: `"os":"linux","arch":"amd64"` on x86-64.
std::string HostPlatformMembers();
// An architecture that is not the adapter's own, for an asset that must
// not be staged.
std::string_view OtherArch();

// The staging tests' fixture: a loopback HTTP server, an app root, and a
// directory that TMPDIR names while the test runs, so that downloads land
// where the test can see them.
class StageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Serves `body` with status 200 at `path`; returns its URL.
  std::string Serve(const std::string& path, const std::string& body);

  std::unique_ptr<StageHttpServer> server_;
  TempDir root_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::string app_ = root_.path();
};

}  // namespace tavisk::testkit
