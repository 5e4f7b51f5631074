// tavisk-app: the adapter process. main only wires the pieces together, in
// the start-up order: process settings, command line, signal context,
// staging, memory policy, runner, dispatcher and methods, socket server.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "backend/exec.h"
#include "common/context.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/sys.h"
#include "host/cli.h"
#include "host/help.h"
#include "host/methods.h"
#include "host/signals.h"
#include "host/socket_server.h"
#include "host/startup.h"
#include "host/verbose.h"
#include "ipc/server.h"
#include "process/spawn.h"
#include "stage/staging.h"

namespace tavisk {
namespace {

void writeStderr(const std::string& text) { (void)WriteAll(STDERR_FILENO, text); }

int adapterMain(int argc, char** argv) {
  TuneMalloc();
  IgnoreSigpipe();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseCommandLine(argc > 0 ? argv[0] : "tavisk-app", args);
  if (parsed.kind != ParseOutcome::kRun) {
    writeStderr(parsed.message);
    return parsed.exit_code;
  }
  const Options& opt = parsed.options;
  if (opt.socket.empty()) Fatal("tavisk-app: --socket is required (the lodray daemon supplies it)");
  RaiseFileLimit();

  // Read once: the operator's verbose log (host/verbose.h) is on for the
  // whole life of the process or not at all.
  const bool verbose = VerboseEnabled(std::getenv("TAVISK_APP_VERBOSE"));

  // The signal context covers staging too: a SIGINT or SIGTERM there
  // kills the staging child and removes the download before the process
  // ends of the signal.
  auto* watch = new SignalWatch;  // lives until the process ends
  Context ctx = StartSignalContext(watch);

  // Staging runs before anything listens: the daemon cannot connect while
  // the assets are fetched, and a failure leaves no socket behind. A start
  // that waits for another start's staging says so in the default log too.
  const char* app_env = std::getenv("APP");
  const std::string app_root = ResolveAppRoot(opt.manifest, app_env);
  stage::StageObserver observe = [verbose](const stage::StageEvent& ev) {
    if (verbose || ev.kind == stage::StageEvent::Kind::kWaiting) Log(StageLine(ev));
  };
  auto staged = StageAssets(ctx, app_root, observe);
  if (int sig = watch->first.load(); sig != 0) DieOf(sig);
  if (!staged.ok()) Fatal("tavisk-app: install assets: " + staged.error().message());

  // The memory policy, the backends' process groups, the runner and the
  // dispatcher live until the process ends: connection threads are never
  // waited for, so the groups of the calls still running are killed here
  // on the way out (their backends would go with the adapter anyway, by
  // the death signal, but not what they started).
  static MemoryPolicy memory;
  static RunningGroups groups;
  static const Runner runner = NewRunner(BaseCommand(staged.value()), {"HOME", "TMPDIR"}, &memory, &groups);
  static ipc::Dispatcher d = ipc::NewDispatcher();
  registerHandlers(d, runner, readAppVersion(opt.manifest), verbose);

  Error served = ServeSocket(ctx, opt.socket, d, memory);
  groups.KillAll();
  if (served) Fatal("tavisk-app: serve: " + served.message());
  ::_exit(kExitOk);
}

}  // namespace
}  // namespace tavisk

int main(int argc, char** argv) {
  // Nothing is expected to throw here; an allocation failure during
  // start-up (staging, the method table) still ends with a dated fatal line
  // rather than an abort.
  try {
    return tavisk::adapterMain(argc, argv);
  } catch (const std::exception& e) {
    try {
      tavisk::Fatal(std::string("tavisk-app: ") + e.what());
    } catch (...) {  // no memory even for the line: a fixed text
      tavisk::Fatal("tavisk-app: out of memory");
    }
  } catch (...) {
    tavisk::Fatal("tavisk-app: unexpected exception");
  }
}
