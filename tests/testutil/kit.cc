/*
 * Implements the shared test kit: scratch directories and files, frame bytes, scoped changes to
 * the environment and working directory, polling, and running a program to its end. Run turns an
 * argv and RunOptions into a ProcessSpec, runs it under a Context that times out after opt.limit,
 * and folds the outcome into a RunResult; RunTool builds on Run.
 */
#include "testutil/kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/context.h"
#include "common/fd.h"
#include "common/sys.h"
#include "process/env.h"
#include "process/run.h"

namespace tavisk::testkit {
namespace {

void removeTree(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status keeps a link to a directory from being followed; the chmod restores permissions
  // a test removed so the entries can be listed and deleted, and the error_code overloads never
  // throw.
  if (std::filesystem::symlink_status(p, ec).type() == std::filesystem::file_type::directory) {
    ::chmod(p.c_str(), 0700);
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) removeTree(e.path());
  }
  std::filesystem::remove(p, ec);
}

}  // namespace

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/tavisk-test-XXXXXX";
  // mkdtemp fills in the X's in place; on failure path_ stays empty and the destructor removes
  // nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  ::unlink(path.c_str());
  // The unlink just before gives a new inode, so a program still running from the old file keeps
  // it while the path gets the new content; fchmod afterwards sets `mode` exactly, past the umask
  // that open applied.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  if (WriteAll(fd.get(), content, path)) return false;
  return ::fchmod(fd.get(), mode) == 0;
}

std::string ReadFileOrEmpty(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  return text.ok() ? std::move(text).value() : std::string();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the setuid, setgid and sticky bits with the permissions; stat follows symlinks,
  // unlike PathExists.
  return static_cast<int>(st.st_mode & 07777);
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // done is checked before the deadline, so a zero timeout still tests it once; poll with no
    // descriptors serves as a sleep of `every`.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    ::poll(nullptr, 0, static_cast<int>(every.count()));
  }
}

// Big-endian: 258 gives the bytes 0, 0, 1, 2.
std::string FrameHeader(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

std::string FrameBytes(const std::string& body) { return FrameHeader(static_cast<uint32_t>(body.size())) + body; }

ScopedEnv::ScopedEnv(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    const char* v = ::getenv(n.c_str());
    saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
}

ScopedEnv::ScopedEnv(const std::string& name, const std::optional<std::string>& value) : ScopedEnv({name}) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [n, v] : saved_) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
}

void ScopedEnv::Clear() {
  for (const auto& [n, v] : saved_) ::unsetenv(n.c_str());
}

ScopedChdir::ScopedChdir(const std::string& dir) {
  char buf[4096];
  // When getcwd fails old_ stays empty and the destructor does not change back.
  if (::getcwd(buf, sizeof buf) != nullptr) old_ = buf;
  if (::chdir(dir.c_str()) != 0) perror("chdir");
}

ScopedChdir::~ScopedChdir() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) perror("chdir back");
}

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opt) {
  RunResult res;
  ProcessSpec spec;
  spec.path = argv.at(0);
  if (spec.path.find('/') == std::string::npos) {
    // The lookup uses PathEnv, not opt.env, so a custom environment does not change where argv[0]
    // is found.
    Result<std::string> path = LookPath(spec.path, PathEnv());
    if (!path.ok()) {
      res.start_error = path.error();
      return res;
    }
    spec.path = *path;
  }
  spec.argv = argv;
  spec.env = opt.env ? *opt.env : CurrentEnviron();
  spec.has_stdin = opt.stdin_data.has_value();
  if (opt.stdin_data) spec.stdin_data = *opt.stdin_data;
  spec.merge_output = opt.merge_output;
  CancelHandle cancel;
  Context ctx = Context::WithTimeout(Context::Background(), opt.limit, &cancel);
  ProcessOutcome o = RunProcess(ctx, spec);
  // Output is copied before the early return, so a program killed at the limit still shows what it
  // wrote.
  res.out = std::string(o.out.Bytes());
  res.err = std::string(o.err.Bytes());
  res.start_error = o.start_error;
  if (o.start_error || o.kill_sent || o.run_error) return res;
  // A program ended by signal 9 gets 137; a failed start, a kill at the limit or a run error keep
  // the default -1.
  res.status = o.exited ? o.exit_code : 128 + o.term_signal;
  return res;
}

std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::string& stdin_data) {
  RunOptions opt;
  opt.stdin_data = stdin_data;
  RunResult r = Run(argv, opt);
  // A failed start leaves status at -1, so it also takes this branch, with its message printed.
  if (r.status != 0) {
    fprintf(stderr, "RunTool %s failed (%s, status %d): %s\n", argv.at(0).c_str(), r.start_error.message().c_str(),
            r.status, r.err.c_str());
    return std::nullopt;
  }
  return std::move(r.out);
}

}  // namespace tavisk::testkit
