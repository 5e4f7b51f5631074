#include "backend/exec.h"

#include <cerrno>
#include <cstdlib>

#include "common/json.h"
#include "common/text.h"
#include "process/env.h"
#include "process/run.h"

namespace tavisk {

namespace {

// "backend: %s: %w: %s" with the cause attached.
Error runFailure(const std::string& exe, Error cause, std::string_view stderr_text) {
  std::string msg = "backend: ";
  msg += exe;
  msg += ": ";
  msg += cause.message();
  msg += ": ";
  msg += stderr_text;
  return Error::Wrap(std::move(msg), std::move(cause));
}

json::Compact outputRecord(int status, std::string_view err, std::string_view out, bool truncated) {
  json::Builder b(err.size() + out.size() + 64);
  b.BeginObject();
  b.Key("exit").Int(status);
  b.Key("stderr").String(err);
  b.Key("stdout").String(out);
  b.Key("truncated").Bool(truncated);
  b.EndObject();
  return std::move(b).Finish();
}

void fillReport(RunReport* r, const ProcessOutcome& o, const capBuffer& out, const capBuffer& err,
                std::chrono::steady_clock::time_point started_at) {
  r->started = true;
  r->duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at);
  r->exited = o.exited;
  r->exit_code = o.exit_code;
  r->term_signal = o.term_signal;
  r->stdout_bytes = out.Bytes().size();
  r->stderr_bytes = err.Bytes().size();
  r->truncated = out.truncated() || err.truncated();
}

}  // namespace

json::Compact ShapeOutput(int status, capBuffer* out, const capBuffer& err, bool* passed_json) {
  const std::string_view err_text = TrimSpace(err.Bytes());
  const std::string_view out_text = TrimSpace(out->Bytes());
  const bool truncated = out->truncated() || err.truncated();
  if (status != 0 || out_text.empty() || out->truncated()) {
    return outputRecord(status, err_text, out_text, truncated);
  }
  // Checked and compacted in one pass. Output that is already compact
  // becomes the payload in its own buffer, trimmed in place: it can be
  // close to a megabyte, and copying it again costs as much as checking it.
  // Output held in a large block (more than a reply frame holds, unless
  // trimming leaves little) is copied out instead.
  if (out->InBlock()) {
    Result<json::Compact> payload = json::Compact::From(out_text);
    if (payload.ok()) {
      if (passed_json != nullptr) *passed_json = true;
      return std::move(payload).value();
    }
    return outputRecord(status, err_text, out_text, truncated);
  }
  const auto lead = static_cast<size_t>(out_text.data() - out->Bytes().data());
  std::string captured = out->Take();
  const std::string_view text = std::string_view(captured).substr(lead, out_text.size());
  Result<json::Compact> payload = json::Compact::FromBuffer(&captured, text);
  if (payload.ok()) {
    if (passed_json != nullptr) *passed_json = true;
    return std::move(payload).value();
  }
  return outputRecord(status, err_text, text, truncated);
}

Runner NewRunner(std::vector<std::string> base, std::vector<std::string> envKeys, MemoryPolicy* memory,
                 RunningGroups* groups) {
  return Runner(std::move(base), std::move(envKeys), memory, groups);
}

std::vector<std::string> Runner::childEnv() const {
  std::vector<std::string> env;
  auto add = [&env](std::string_view name) {
    std::string key(name);
    if (const char* v = ::getenv(key.c_str())) env.push_back(key + "=" + v);
  };
  for (std::string_view k : baseEnvKeys) add(k);
  for (const auto& k : envKeys_) add(k);
  return env;
}

Result<json::Compact> Runner::Run(const Context& ctx, const Spec& spec, Call call, RunReport* report) const {
  if (base_.empty()) return Error::New("backend: no base command configured");
  if (call.ArgsTooLong) {
    // The reply the start itself gives for such a vector, without the
    // megabytes of building it first.
    Result<std::string> path = LookPath(base_[0], PathEnv());
    if (!path.ok()) return runFailure(base_[0], path.error(), "");
    return runFailure(base_[0], SysError("execve", *path, E2BIG), "");
  }
  ProcessSpec ps;
  ps.argv = TRY(BuildArgs(base_, spec, call));
  // A vector that fills execve's space is 2 MiB of packed bytes and
  // pointers at the start: what it was built from must not be held too.
  call.Args = ArgVector();
  call.Params.reset();
  ps.stdin_data = std::move(call.Stdin);
  ps.has_stdin = !ps.stdin_data.empty();
  if (report) {
    report->has_argv = true;
    report->stdin_bytes = ps.stdin_data.size();
  }
  Result<json::Compact> out = start(ctx, &ps, report);
  if (report) report->argv = std::move(ps.argv);
  return out;
}

Result<json::Compact> Runner::start(const Context& ctx, ProcessSpec* spec, RunReport* report) const {
  ProcessSpec& ps = *spec;
  const std::string& exe = base_[0];
  // Looked up anew each call: staging or the administrator may change what
  // PATH finds while the adapter runs.
  Result<std::string> path = LookPath(exe, PathEnv());
  if (!path.ok()) return runFailure(exe, path.error(), "");
  ps.path = std::move(path).value();
  ps.env = DedupeEnv(childEnv());
  // The helpers a backend script starts end with the call; one that
  // detaches itself with setsid is left alone.
  ps.own_group = true;
  ps.groups = groups_;

  const auto started_at = report ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  capBuffer out(maxOutputBytes, memory_);
  capBuffer err(maxOutputBytes, memory_);
  const ProcessOutcome o = RunProcess(ctx, ps, &out, &err, RunLimits{.grace = grace_});
  const std::string_view err_text = TrimSpace(err.Bytes());
  // A non-zero status is the backend's answer whatever else happened; an
  // exit 0 is only trusted when the run was not cut short.
  const Verdict v = ClassifyOutcome(o);
  // After a failed read, write, poll or wait the child's status is not its
  // answer (it was killed, or its end is unknown): the report keeps none.
  if (report && v.started && !v.run_error) fillReport(report, o, out, err, started_at);
  if (!v.started || v.run_error) return runFailure(exe, v.failure, err_text);
  const int status = v.status;
  if (status == 0 && v.cut_short) return runFailure(exe, v.cut_short, err_text);

  return ShapeOutput(status, &out, err, report != nullptr ? &report->passed_json : nullptr);
}

}  // namespace tavisk
