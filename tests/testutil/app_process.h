// Test harness: starts the real tavisk-app binary as a child process with
// chosen arguments and environment, collects its standard error, and talks
// to its socket with frames. Used by the integration tests of every folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "ipc/frame.h"
#include "process/spawn.h"
#include "testutil/kit.h"

namespace tavisk::testkit {

// A copy of the app binary in a fresh directory of mode 0755 under /tmp,
// removed on destruction: a user other than the clone's owner can run it
// wherever the clone lives (a home directory is often mode 0700).
class PublicAppCopy {
 public:
  PublicAppCopy();
  // The copy's path; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
};

class AppProcess {
 public:
  // Starts TAVISK_APP_PATH with `args` through the adapter's own Spawn;
  // `env` is the whole environment ("NAME=value" entries). Standard error
  // (with standard output, where the app writes nothing) is captured;
  // standard input is /dev/null. When the start fails, pid() is -1 and
  // stderr_text() says why.
  AppProcess(const std::vector<std::string>& args, const std::vector<std::string>& env);
  // The same, started through `wrapper` (a command and its arguments that
  // end by running the app, such as {"/usr/bin/prlimit", "--nofile=64:64"}):
  // the app is then the wrapper's last exec, with the same pid.
  // `binary` replaces TAVISK_APP_PATH when it is not empty.
  AppProcess(const std::vector<std::string>& wrapper, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::string& binary = "");

  pid_t pid() const { return child_.pid(); }
  // Resident memory (VmRSS) in KiB and user+system CPU time in seconds, from
  // /proc; -1 when the process is gone.
  long RssKiB() const;
  double CpuSeconds() const;
  // Reads standard error until `needle` appears or `timeout` passes.
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits for the exit; returns the wait status (as from waitpid) or -1 on
  // timeout. Collects the rest of standard error.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& stderr_text() const { return err_; }
  void Signal(int sig);

 private:
  void Pump(int timeout_ms);
  Child child_;  // killed and reaped on destruction if still running
  UniqueFd err_fd_;
  std::string err_;
};

// A client connection to a Unix socket.
class Client {
 public:
  explicit Client(const std::string& socket_path);
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  Error Send(const ipc::Envelope& env);
  Error SendRaw(const std::string& bytes);
  // Reads one reply frame, waiting at most `timeout`.
  Result<ipc::Envelope> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads one frame and returns its body bytes exactly.
  Result<std::string> ReceiveBody(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // True when the peer closed the connection (read returns 0) within timeout.
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void Close() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// One process as /proc/PID/stat shows it.
struct ProcStat {
  char state = 0;  // "R", "S", "Z" and so on
  pid_t ppid = 0;
  long cpu_ticks = 0;      // user + system time, in clock ticks
  std::string start_time;  // in clock ticks after boot, as written
};
// The stat of process `pid`; nullopt when there is no such process.
std::optional<ProcStat> ReadProcStat(pid_t pid);

// A process found in /proc.
struct ProcEntry {
  pid_t pid = 0;
  ProcStat stat;
  std::string cmdline;  // the arguments joined by blanks
};
// Every process in /proc, in any state (zombies included).
std::vector<ProcEntry> Processes();

// Polls /proc until process `pid` has ended (gone, or a zombie that its new
// parent has not reaped yet) or `timeout` has passed; true when it ended. A
// pid reused by a newer process counts as ended.
bool WaitProcessEnded(pid_t pid, std::chrono::milliseconds timeout);

// Polls until `path` holds a pid (written whole, by rename), or `timeout`
// has passed; -1 then.
pid_t WaitPidFile(const std::string& path, std::chrono::milliseconds timeout);

// A standard environment for the app: PATH and HOME of the test process.
std::vector<std::string> BaseEnv();

// The log lines in `stderr_text` whose message begins with `prefix`, each
// without its date and time and with every "duration=<n>ms" written as
// "duration=Nms", so that they compare exactly. A line whose date and time
// do not have the "YYYY/MM/DD HH:MM:SS " form is returned whole, marked
// "<bad stamp> ", so the comparison fails.
std::vector<std::string> LogLines(const std::string& stderr_text, const std::string& prefix);

}  // namespace tavisk::testkit
