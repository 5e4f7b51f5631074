// Helpers for the staging tests: the install-manifest members of this
// build's platform. The general kit (directories, files, environment,
// running tools) is testutil/kit.h, included here.
#pragma once

#include <string>
#include <string_view>

#include "testutil/kit.h"

namespace tavisk::testkit {

// The "os" and "arch" members of an install-manifest asset for the platform
// that the adapter was built for: `"os":"linux","arch":"amd64"` on x86-64.
std::string HostPlatformMembers();
// An architecture that is not the adapter's own, for an asset that must
// not be staged.
std::string_view OtherArch();

}  // namespace tavisk::testkit
