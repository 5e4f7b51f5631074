// Helpers for the staging tests: scratch directories, environment and
// umask overrides restored on scope exit, and running small tools (tar,
// gzip, openssl) with captured output.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testutil/kit.h"

namespace tavisk::testkit {

// Runs `argv` (argv[0] looked up in PATH) with `stdin_data`; returns its
// standard output, or nullopt (with the failure printed) unless it exits 0.
std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "");

// The "os" and "arch" members of an install-manifest asset for the platform
// that the adapter was built for: `"os":"linux","arch":"amd64"` on x86-64.
std::string HostPlatformMembers();
// An architecture that is not the adapter's own, for an asset that must
// not be staged.
std::string_view OtherArch();

}  // namespace tavisk::testkit
