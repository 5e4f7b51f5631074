/*
 * Helpers for starting a process. LookPath resolves a bare program name against a PATH-style list.
 * PathEnv and CurrentEnviron read this process's own environment. ExecArgSpace sizes the budget
 * for arguments from the stack limit. DedupeEnv keeps only the last entry of each variable name.
 */
#include "process/env.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/text.h"

extern char** environ;

namespace tavisk {

namespace {

// An entry without '=' is all name.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Result<std::string> LookPath(std::string_view file, std::string_view path_env) {
  // Any slash means the name is returned as given, with no checks.
  if (file.find('/') != std::string_view::npos) return std::string(file);
  std::string_view rest = path_env;
  // An empty list tries no directory and ends in "not found".
  bool more = !path_env.empty();
  while (more) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (colon == std::string_view::npos) {
      more = false;
    } else {
      rest.remove_prefix(colon + 1);
    }
    // An empty element means the current directory; for example, "/usr/bin::/bin" tries "."
    // second.
    std::string candidate(dir.empty() ? std::string_view(".") : dir);
    candidate += '/';
    candidate += file;
    struct stat st;
    // stat follows symlinks. Directories and files that are not executable are skipped, and the
    // search goes on.
    if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    // A match reached through a relative directory ends the search with an error instead of
    // falling through to later directories.
    if (dir.empty() || dir[0] != '/') {
      return Error::New(Quote(file) + " resolves to " + candidate + ", relative to the current directory; not run");
    }
    return candidate;
  }
  return Error::New("executable " + Quote(file) + " not found in PATH");
}

std::string PathEnv() {
  const char* p = ::getenv("PATH");
  return p ? std::string(p) : std::string();
}

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

size_t ExecArgSpace() {
  constexpr size_t kMax = size_t{6} << 20;  // three quarters of the kernel's 8 MiB _STK_LIM
  constexpr size_t kMin = size_t{128} << 10;
  rlimit rl{};
  size_t space = kMax;
  if (::getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    // A quarter of the soft limit, capped: 8 MiB gives 2 MiB, no limit gives 6 MiB, and 256 KiB
    // gives 64 KiB, which the floor below raises to 128 KiB.
    space = std::min<size_t>(kMax, rl.rlim_cur / 4);
  }
  return std::max(space, kMin);
}

std::vector<std::string> DedupeEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string_view name = envName(env[i]);
    bool later = false;
    // An entry is kept only if no later entry has the same name. For example, {"A=1","B=2","A=3"}
    // becomes {"B=2","A=3"}, and the cost is quadratic in the entry count.
    for (size_t j = i + 1; j < env.size() && !later; ++j) later = envName(env[j]) == name;
    if (!later) out.push_back(env[i]);
  }
  return out;
}

}  // namespace tavisk
