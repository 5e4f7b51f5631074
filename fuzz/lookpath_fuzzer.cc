// LookPath over PATH texts built from a small fixed tree, made once per
// process under /tmp (the working directory stays, for libFuzzer's paths):
//   bin/tool    executable          dir/tool/  a directory
//   data/tool   not executable      bin/other  executable
// The tree is removed at exit (libFuzzer ends a timed run with exit()); a
// run that ends with _Exit (a crash, a timeout) cannot, so each process
// first removes the trees of processes that no longer exist.
// Entries come from the input: the tree's directories by absolute name or
// by a name relative to the working directory, ".", an empty entry, or bytes of the input. A found path
// is absolute, ends in "/" + the name, and names an existing executable
// that is not a directory; the answer is the first entry, in order, that
// holds such a file, and a relatively named one is refused.
#include <dirent.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "process/env.h"

namespace {

void touch(const std::string& path, mode_t mode) {
  std::FILE* f = std::fopen(path.c_str(), "we");
  FUZZ_CHECK(f != nullptr && std::fclose(f) == 0);
  FUZZ_CHECK(::chmod(path.c_str(), mode) == 0);
}

constexpr char kTmp[] = "/tmp";
constexpr char kPrefix[] = "tavisk-fuzz-lookpath-";

// Removes a tree that root() made, entries before their directories; a
// tree holding anything else keeps that and its directories.
void removeTree(const std::string& r) {
  for (const char* e : {"/bin/tool", "/bin/other", "/data/tool", "/dir/tool", "/bin", "/dir", "/data", ""}) {
    (void)std::remove((r + e).c_str());
  }
}

// The trees of processes that have ended.
void removeStaleTrees() {
  DIR* dir = ::opendir(kTmp);
  if (dir == nullptr) return;
  const std::string prefix = kPrefix;
  while (const dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        name.size() > prefix.size() + 9) {
      continue;
    }
    const std::string digits = name.substr(prefix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(digits));
    if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    removeTree(std::string(kTmp) + "/" + name);
  }
  ::closedir(dir);
}

const std::string& root() {
  static const std::string* r = [] {
    removeStaleTrees();
    auto* r = new std::string(std::string(kTmp) + "/" + kPrefix + std::to_string(::getpid()));
    for (const char* d : {"", "/bin", "/dir", "/dir/tool", "/data"}) ::mkdir((*r + d).c_str(), 0755);
    touch(*r + "/bin/tool", 0755);
    touch(*r + "/bin/other", 0755);
    touch(*r + "/data/tool", 0644);
    FUZZ_CHECK(std::atexit([] { removeTree(root()); }) == 0);
    return r;
  }();
  return *r;
}

bool executableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& r = root();
  FuzzedDataProvider in(data, size);
  const char* const kNames[] = {"tool", "other", "missing", ""};
  const size_t pick = in.ConsumeIntegralInRange<size_t>(0, 4);
  std::string file = pick < 4 ? kNames[pick] : in.ConsumeRandomLengthString(8);
  // Environment texts cannot hold NUL bytes.
  file.erase(std::remove(file.begin(), file.end(), '\0'), file.end());

  // The tree's bin directory named relative to the working directory.
  static const std::string relative_bin = [&r] {
    char cwd[4096];
    FUZZ_CHECK(::getcwd(cwd, sizeof cwd) != nullptr);
    std::string up;
    for (const char* c = cwd; *c != '\0'; ++c) {
      if (*c == '/' && c[1] != '\0') up += "../";
    }
    return up + r.substr(1) + "/bin";
  }();
  std::vector<std::string> entries;
  const std::string kDirs[] = {r + "/bin", r + "/dir", r + "/data", r + "/bin/",    r + "//bin/../bin", relative_bin,
                               "./dir",    ".",        "",          "/nonexistent", r + "/bin/tool"};
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, 6);
  for (size_t i = 0; i < count; ++i) {
    const size_t k = in.ConsumeIntegralInRange<size_t>(0, std::size(kDirs));
    std::string e = k < std::size(kDirs) ? kDirs[k] : in.ConsumeRandomLengthString(12);
    e.erase(std::remove(e.begin(), e.end(), '\0'), e.end());
    entries.push_back(e);
  }
  std::string path_env;
  for (size_t i = 0; i < entries.size(); ++i) path_env += (i > 0 ? ":" : "") + entries[i];

  auto got = tavisk::LookPath(file, path_env);
  if (file.find('/') != std::string::npos) {
    FUZZ_CHECK(got.ok() && *got == file);
    return 0;
  }
  // The first entry that holds an executable file of that name decides;
  // ':' inside a random entry splits it, as PATH does.
  std::vector<std::string> split;
  if (!path_env.empty()) {
    size_t start = 0;
    for (size_t i = 0; i <= path_env.size(); ++i) {
      if (i == path_env.size() || path_env[i] == ':') {
        split.push_back(path_env.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  for (const std::string& dir : split) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + file;
    if (!executableFile(candidate)) continue;
    if (dir.empty() || dir[0] != '/') {
      FUZZ_CHECK(!got.ok());
      FUZZ_CHECK(got.error().message() ==
                 tavisk::Quote(file) + " resolves to " + candidate + ", relative to the current directory; not run");
      return 0;
    }
    FUZZ_CHECK(got.ok() && *got == candidate);
    FUZZ_CHECK((*got)[0] == '/' && got->size() > file.size() &&
               got->compare(got->size() - file.size() - 1, std::string::npos, "/" + file) == 0);
    FUZZ_CHECK(executableFile(*got));
    return 0;
  }
  FUZZ_CHECK(!got.ok() && got.error().message() == "executable " + tavisk::Quote(file) + " not found in PATH");
  return 0;
}
