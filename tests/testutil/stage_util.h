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

// Sets (or with nullopt unsets) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Changes the working directory for a scope.
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir);
  ~ScopedChdir();

 private:
  std::string old_;
};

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
