#include "testutil/stage_util.h"

#include "stage/manifest.h"

namespace tavisk::testkit {

std::string HostPlatformMembers() {
  return R"("os":")" + std::string(stage::hostOS) + R"(","arch":")" + std::string(stage::hostArch) + "\"";
}

std::string_view OtherArch() { return stage::hostArch == "amd64" ? "arm64" : "amd64"; }

}  // namespace tavisk::testkit
