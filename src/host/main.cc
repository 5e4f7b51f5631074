// tavisk-app: the adapter process. main only wires the pieces together, in
// the start-up order: command line, staging, runner, dispatcher and methods,
// signal context, socket server.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "backend/exec.h"
#include "common/context.h"
#include "common/log.h"
#include "common/sys.h"
#include "host/cli.h"
#include "host/help.h"
#include "host/methods.h"
#include "host/socket_server.h"
#include "host/verbose.h"
#include "ipc/server.h"
#include "stage/staging.h"

namespace tavisk {
namespace {

void WriteStderr(const std::string& text) { (void)WriteAll(STDERR_FILENO, text); }

// Each connection holds a descriptor and each backend run three more; the
// soft limit of 1024 would cap the adapter at a few hundred connections.
void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

// What the signal watcher shares with the main thread; lives until the
// process ends.
struct SignalWatch {
  CancelHandle handle;
  std::atomic<int> first{0};  // the signal that ended the context, 0 before
};

// The signals that stop the adapter.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Blocks SIGINT and SIGTERM in this thread (and so in every thread started
// later) and starts a thread that cancels the signal context on the first of
// them. Later signals stay blocked and pending: they change nothing, and the
// process ends with _exit, which never unblocks them. A failure (no thread,
// no eventfd) is fatal: without the watcher the adapter could not stop.
void* WatchSignals(void* arg) {
  auto* watch = static_cast<SignalWatch*>(arg);
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  watch->first.store(sig);
  watch->handle.Cancel();
  for (;;) sigwait(&set, &sig);
}

// A signal that came during staging ends the process as its default effect
// would have, once staging has killed its child and removed its download:
// the exit status is the signal's, and nothing is logged.
[[noreturn]] void DieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // raise() targets this thread, so the watcher's sigwait cannot take it.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

Context StartSignalContext(SignalWatch* watch) {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context ctx = Context::WithCancel(Context::Background(), &watch->handle);
  if (Error e = ctx.Err()) Fatal("tavisk-app: signal context: " + e.message());
  pthread_attr_t attr;
  pthread_t tid;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&tid, &attr, WatchSignals, watch);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) Fatal("tavisk-app: signal watcher: " + SysError("pthread_create", rc).message());
  return ctx;
}

int Main(int argc, char** argv) {
  // Backend output, output records and reply frames reach megabytes. With
  // glibc's defaults such buffers end up in per-thread arenas once one has
  // been freed and stay resident: ~100 MiB after 16 parallel calls that each
  // printed 4 MiB, against 4.7 MiB with the settings below. Buffers above
  // 2 MiB get their own mapping, returned when freed; up to 4 MiB of free
  // arena memory is kept, so the buffers of ordinary replies (a 900 KiB
  // output included) are reused without fresh page faults (trimming at the
  // default 128 KiB made each such call fault its pages in again: 4x slower);
  // two arenas bound what is kept.
  ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseCommandLine(argc > 0 ? argv[0] : "tavisk-app", args);
  if (parsed.kind != ParseOutcome::kRun) {
    WriteStderr(parsed.message);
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

  // The runner and the dispatcher live until the process ends.
  static const Runner runner = NewRunner(BaseCommand(staged.value()), {"HOME", "TMPDIR"});
  static ipc::Dispatcher d = ipc::NewDispatcher();
  registerHandlers(d, runner, readAppVersion(opt.manifest), verbose);

  if (Error err = ServeSocket(ctx, opt.socket, d); err) Fatal("tavisk-app: serve: " + err.message());
  ::_exit(kExitOk);
}

}  // namespace
}  // namespace tavisk

int main(int argc, char** argv) {
  // Nothing is expected to throw here; an allocation failure during
  // start-up (staging, the method table) still ends with a dated fatal line
  // rather than an abort.
  try {
    return tavisk::Main(argc, argv);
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
