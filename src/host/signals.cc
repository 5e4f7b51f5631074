#include "host/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include "common/error.h"
#include "common/log.h"

namespace tavisk {
namespace {

// The signals that stop the adapter.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* watchSignals(void* arg) {
  auto* watch = static_cast<SignalWatch*>(arg);
  const sigset_t set = stopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  watch->first.store(sig);
  watch->handle.Cancel();
  for (;;) sigwait(&set, &sig);
}

}  // namespace

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

Context StartSignalContext(SignalWatch* watch) {
  const sigset_t set = stopSignals();
  // Unblocked, SIGTERM would reach some thread with its default action and
  // end the adapter without removing its socket file.
  if (const int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    Fatal("tavisk-app: signal mask: " + SysError("pthread_sigmask", rc).message());
  }
  Context ctx = Context::WithCancel(Context::Background(), &watch->handle);
  if (Error e = ctx.Err()) Fatal("tavisk-app: signal context: " + e.message());
  pthread_attr_t attr;
  pthread_t tid;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&tid, &attr, watchSignals, watch);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) Fatal("tavisk-app: signal watcher: " + SysError("pthread_create", rc).message());
  return ctx;
}

void DieOf(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  // raise() targets this thread, so the watcher's sigwait cannot take it.
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

}  // namespace tavisk
