// The test kit, shared by every test folder: scratch directories and
// files (read and written through the adapter's ReadFile and WriteAll),
// frame bytes, the environment, umask and working directory changed for a
// scope, PollUntil for state that no descriptor announces, and Run, the one way to run a program to its end (on the
// adapter's RunProcess). The app harness (app_process.h), the scripted
// client peer (client_peer.h) and the staging helpers (stage_util.h,
// stage_http_server.h) build on it. All of it lives in tavisk::testkit, a
// name that leaves GoogleTest's ::testing visible inside tavisk.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tavisk::testkit {

// A fresh directory under `parent`, removed with all it holds on
// destruction, also when a test took the permissions away from a
// directory inside it.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when the directory could not be made.
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path` with permission bits `mode` (umask ignored).
// A file already there is unlinked first, so a program that runs from it
// may be rewritten. False when a step fails.
bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// The whole file, or "" when it cannot be read.
std::string ReadFileOrEmpty(const std::string& path);
// True when `path` names anything, a dangling symlink included.
bool PathExists(const std::string& path);
// Names in `dir`, sorted; "." and ".." left out.
std::vector<std::string> ListDir(const std::string& dir);
// Permission bits of `path`, or -1.
int ModeOf(const std::string& path);

// Calls `done` every `every` until it returns true or `timeout` has
// passed; true when it held. For state that nothing announces (/proc, a
// file another process writes); a descriptor is waited on with poll(2).
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout,
               std::chrono::milliseconds every = std::chrono::milliseconds(10));

// The 4-byte header of a frame: the body's length, big-endian.
std::string FrameHeader(uint32_t body_size);
// The frame bytes (header + body) for a body.
std::string FrameBytes(const std::string& body);

// Environment variables restored on scope exit. The first form saves
// `names`, which the scope may then change freely; the second sets (or with
// nullopt unsets) one variable.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::string>& names);
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Unsets every saved variable.
  void Clear();

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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

// What Run saw of a program.
struct RunResult {
  // The exit code, 128 + the signal for a program ended by a signal, or -1
  // when it did not start, did not end within the limit (it is killed
  // then) or could not be followed to its end.
  int status = -1;
  std::string out;
  std::string err;  // empty when merged into `out`
  Error start_error;
};

struct RunOptions {
  // The whole environment; this process's own when absent.
  std::optional<std::vector<std::string>> env;
  // Written to standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> stdin_data;
  bool merge_output = false;  // standard error into `out`
  std::chrono::milliseconds limit = std::chrono::seconds(60);
};

// Runs `argv` to its end: argv[0] is a path, or a name looked up in PATH.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& opt = {});

// Runs a tool with `stdin_data` and this process's environment; returns
// its standard output, or nullopt (with the failure printed) unless it
// exits 0.
std::optional<std::string> RunTool(const std::vector<std::string>& argv, const std::string& stdin_data = "");

}  // namespace tavisk::testkit
