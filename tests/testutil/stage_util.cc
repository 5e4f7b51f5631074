/*
 * Implements the staging fixture's setup, its one-route serving shortcut, and this build's
 * manifest platform members, taken from stage::hostOS and stage::hostArch.
 */
#include "testutil/stage_util.h"

#include "stage/manifest.h"

namespace tavisk::testkit {

std::string HostPlatformMembers() {
  return R"("os":")" + std::string(stage::hostOS) + R"(","arch":")" + std::string(stage::hostArch) + "\"";
}

// Any host architecture other than amd64, arm64 included, maps to amd64.
std::string_view OtherArch() { return stage::hostArch == "amd64" ? "arm64" : "amd64"; }

void StageTest::SetUp() {
  ASSERT_FALSE(root_.path().empty());
  ASSERT_FALSE(tmp_.path().empty());
  server_ = StageHttpServer::Start();
  ASSERT_NE(server_, nullptr);
}

std::string StageTest::Serve(const std::string& path, const std::string& body) {
  StageRoute r;
  r.body = body;
  server_->Route(path, r);
  return server_->URL(path);
}

}  // namespace tavisk::testkit
