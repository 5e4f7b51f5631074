#include "process/run.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "common/text.h"
#include "common/wait.h"

namespace tavisk {

namespace {

// One read per wake-up; 64 KiB is the default pipe capacity, so a full pipe
// drains in one call.
constexpr size_t kReadChunk = 64 * 1024;
// Without a pidfd (kernels before 5.3) the child is polled for at this
// interval.
constexpr std::chrono::milliseconds kNoPidfdPoll{10};
// The reads that take what a pipe held when the context ended: 16 full
// reads, a pipe enlarged to 1 MiB.
constexpr int kDrainReads = 16;

// The poll loop of one run: reaps the child when its pidfd says it ended,
// kills it when the context ends, bounds what follows by the grace, drains
// the output pipes into their sinks and feeds standard input. Lives on the
// caller's stack for one RunProcess call.
class pump {
 public:
  pump(const Context& ctx, const ProcessSpec& spec, std::chrono::milliseconds grace, SpawnedChild* s, OutputSink* out,
       OutputSink* err, ProcessOutcome* o)
      : ctx_(ctx), spec_(spec), grace_(grace), s_(*s), out_(out), err_(err), o_(*o), set_(ctx) {}

  // Returns once the child has been reaped and both output pipes have
  // reached end of file or been closed at the end of the grace.
  void Run() {
    for (;;) {
      // Without a pidfd the child is looked at on every turn; with one,
      // only when it says the child ended (waitAndServe), not once per read
      // of output: 64 waitid calls for 4 MiB.
      if (s_.child.running() && s_.child.pollFd() < 0 && reap()) startGrace();
      if (ctx_watch_) watchContext();
      if (!s_.child.running() && !s_.stdout_r.valid() && !s_.stderr_r.valid()) return;
      if (grace_end_ && Clock::now() >= *grace_end_) {
        endGrace();
        return;
      }
      waitAndServe();
    }
  }

 private:
  void startGrace() {
    if (!grace_end_) grace_end_ = Clock::now() + grace_;
  }

  // A read, write, poll or wait failed: nothing the child prints or returns
  // can be trusted any more, so the run ends here. The child is killed and
  // reaped and every pipe is closed.
  void fail(Error e) {
    if (!o_.run_error) o_.run_error = std::move(e);
    s_.stdout_r.reset();
    s_.stderr_r.reset();
    s_.stdin_w.reset();
    s_.child.Finish();
  }

  // Child::Reap(false), failing the run when the wait itself failed.
  bool reap() {
    const bool done = s_.child.Reap(false);
    if (Error e = s_.child.wait_error()) fail(e);
    return done;
  }

  // The context ended: the child and its whole group are killed, and the
  // run ends now. What the pipes already hold is read; a pipe that stays
  // open after that (held by a process that left the group) is not waited
  // for. When the child or its output was still going, the outcome says
  // that the kill was sent.
  void watchContext() {
    Error e = ctx_.Err();
    if (!e) return;
    ctx_watch_ = false;
    set_.IgnoreContext();
    if (s_.child.running() || s_.stdout_r.valid() || s_.stderr_r.valid()) {
      o_.kill_sent = true;
      o_.ctx_err = e;
    }
    s_.child.KillGroup();
    // SIGKILL cannot be caught: this wait is short.
    if (s_.child.running()) s_.child.Reap(true);
    if (Error we = s_.child.wait_error()) {
      fail(we);
      return;
    }
    s_.stdin_w.reset();
    drainBuffered(&s_.stdout_r, out_, "read stdout");
    drainBuffered(&s_.stderr_r, err_, "read stderr");
  }

  // The grace has passed: what is still captured stays, the rest goes.
  void endGrace() {
    if (s_.stdout_r.valid() || s_.stderr_r.valid() || s_.child.running()) o_.grace_overrun = true;
    s_.stdout_r.reset();
    s_.stderr_r.reset();
    s_.stdin_w.reset();
    s_.child.Finish();
    if (Error e = s_.child.wait_error(); e && !o_.run_error) o_.run_error = e;
  }

  // Reads what `fd` holds now, without waiting for more, and closes it. A
  // writer outside the group could keep it full for ever: at most
  // kDrainReads reads. Called once the set ignores the context.
  void drainBuffered(UniqueFd* fd, OutputSink* sink, const char* what) {
    for (int i = 0; i < kDrainReads && fd->valid() && !o_.run_error; ++i) {
      set_.Clear();
      const int idx = set_.Add(fd->get(), POLLIN);
      set_.WakeAt(Clock::now());
      if (set_.Wait() || !set_.Ready(idx)) break;
      drain(fd, sink, what);
    }
    fd->reset();
  }

  // Sleeps until the child, a pipe or the context needs looking at, no
  // longer than the grace's end and the next look at a child without a
  // pidfd, and serves what is ready. An ended context is left to the next
  // turn's watchContext.
  void waitAndServe() {
    set_.Clear();
    const int pid_idx = set_.Add(s_.child.running() ? s_.child.pollFd() : -1, POLLIN);
    const int out_idx = set_.Add(s_.stdout_r.get(), POLLIN);
    const int err_idx = set_.Add(s_.stderr_r.get(), POLLIN);
    const int in_idx = set_.Add(s_.stdin_w.get(), POLLOUT);
    if (grace_end_) set_.WakeAt(*grace_end_);
    if (s_.child.running() && s_.child.pollFd() < 0) set_.WakeWithin(kNoPidfdPoll);

    if (Error e = set_.Wait(); e) {
      if (set_.poll_errno() != 0) fail(std::move(e));
      return;
    }
    // After a failure the rest of this turn's events are stale: the pipes
    // are closed.
    auto ready = [this](int idx) { return !o_.run_error && set_.Ready(idx); };
    if (ready(pid_idx) && reap()) startGrace();
    if (ready(out_idx)) drain(&s_.stdout_r, out_, "read stdout");
    if (ready(err_idx)) drain(&s_.stderr_r, err_, "read stderr");
    if (ready(in_idx)) feed();
  }

  // A read error is not the end of the stream: what follows it was never
  // seen, so the run fails ("read stdout: input/output error").
  void drain(UniqueFd* fd, OutputSink* sink, const char* what) {
    const ssize_t r = ::read(fd->get(), chunk_, sizeof chunk_);
    if (r > 0) {
      sink->Write(std::string_view(chunk_, static_cast<size_t>(r)));
      return;
    }
    if (r == 0) {
      fd->reset();
      return;
    }
    const int err = errno;
    if (err != EINTR && err != EAGAIN) fail(SysError(what, err));
  }

  // Only EPIPE means that the child closed its end, which ends the feeding
  // without error; any other failure fails the run ("write stdin: ...").
  void feed() {
    std::string_view rest = std::string_view(spec_.stdin_data).substr(stdin_off_);
    const ssize_t w = ::write(s_.stdin_w.get(), rest.data(), rest.size());
    if (w >= 0) {
      stdin_off_ += static_cast<size_t>(w);
      if (stdin_off_ == spec_.stdin_data.size()) s_.stdin_w.reset();
      return;
    }
    const int err = errno;
    if (err == EINTR || err == EAGAIN) return;
    if (err == EPIPE) {
      s_.stdin_w.reset();
      return;
    }
    fail(SysError("write stdin", err));
  }

  const Context& ctx_;
  const ProcessSpec& spec_;
  const std::chrono::milliseconds grace_;
  SpawnedChild& s_;
  OutputSink* out_;
  OutputSink* err_;
  ProcessOutcome& o_;
  bool ctx_watch_ = true;
  std::optional<Clock::time_point> grace_end_;
  PollSet set_;  // watches the context until it has ended
  size_t stdin_off_ = 0;
  char chunk_[kReadChunk];
};

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// The text strsignal gives in the C locale, without its static buffer,
// which connection threads would share: sigdescr_np for the named signals,
// and strsignal's own wording for the rest.
std::string signalName(int sig) {
  std::string name;
  if (const char* d = sigdescr_np(sig)) {
    name = d;
  } else if (sig >= SIGRTMIN && sig <= SIGRTMAX) {
    name = "Real-time signal " + std::to_string(sig - SIGRTMIN);
  } else {
    name = "Unknown signal " + std::to_string(sig);
  }
  // Lowered whatever follows: replies have always said "cPU time limit
  // exceeded" for SIGXCPU.
  return LowerFirst(std::move(name), Acronym::kLower);
}

}  // namespace

ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec, OutputSink* out, OutputSink* err,
                          const RunLimits& limits) {
  ProcessOutcome o;
  o.grace = limits.grace;
  if (Error e = ctx.Err()) {
    o.start_error = e;
    return o;
  }
  Result<SpawnedChild> s = Spawn(spec);
  if (!s.ok()) {
    o.start_error = s.error();
    return o;
  }
  return RunSpawned(ctx, spec, &*s, out, err, limits);
}

ProcessOutcome RunSpawned(const Context& ctx, const ProcessSpec& spec, SpawnedChild* s, OutputSink* out,
                          OutputSink* err, const RunLimits& limits) {
  ProcessOutcome o;
  o.grace = limits.grace;
  o.namespace_error = s->namespace_error;
  pump(ctx, spec, limits.grace, s, out, err, &o).Run();
  // Whatever of the child's group is left ends with the run.
  s->child.Finish();
  o.exited = s->child.exited();
  o.exit_code = s->child.exit_code();
  o.term_signal = s->child.term_signal();
  return o;
}

ProcessOutcome RunProcess(const Context& ctx, const ProcessSpec& spec, const RunLimits& limits) {
  capBuffer out(limits.capture_limit), err(limits.capture_limit);
  ProcessOutcome o = RunProcess(ctx, spec, &out, &err, limits);
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

Verdict ClassifyOutcome(const ProcessOutcome& o) {
  Verdict v;
  if (o.start_error) {
    v.failure = o.start_error;
    return v;
  }
  v.started = true;
  v.status = o.exited ? o.exit_code : -1;
  if (o.run_error) {
    v.failure = o.run_error;
    v.run_error = o.run_error;
    return v;
  }
  if (o.kill_sent && o.ctx_err) {
    v.failure = Error::Wrapf("signal: killed: ", o.ctx_err);
  } else if (!o.exited) {
    v.failure = Error::New("signal: " + signalName(o.term_signal));
  } else if (o.exit_code != 0) {
    v.failure = Error::New("exit status " + std::to_string(o.exit_code));
  }
  if (v.status != 0) return v;
  if (o.kill_sent) {
    // Exited 0, but only after the context's kill had been sent: the run
    // may have been cut short.
    v.cut_short = o.ctx_err ? o.ctx_err : Error::New("killed at context end");
  } else if (o.grace_overrun) {
    v.cut_short = Error::New("output streams still open " + durationText(o.grace) + " after exit");
  }
  return v;
}

}  // namespace tavisk
