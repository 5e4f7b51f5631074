#include "backend/exec.h"

#include <cstdlib>

#include "backend/process.h"
#include "common/json.h"
#include "common/text.h"

namespace tavisk {

namespace {

std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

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

}  // namespace

Runner NewRunner(std::vector<std::string> base, std::vector<std::string> envKeys) {
  return Runner(std::move(base), std::move(envKeys));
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

std::vector<std::string> dedupeEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  for (size_t i = 0; i < env.size(); ++i) {
    const std::string_view name = envName(env[i]);
    bool later = false;
    for (size_t j = i + 1; j < env.size() && !later; ++j) later = envName(env[j]) == name;
    if (!later) out.push_back(env[i]);
  }
  return out;
}

Result<json::Compact> Runner::Run(const Context& ctx, const Spec& spec, const Call& call) const {
  if (base_.empty()) return Error::New("backend: no base command configured");
  Result<std::vector<std::string>> args = BuildArgs(base_, spec, call);
  if (!args.ok()) return args.error();

  const std::string& exe = base_[0];
  ProcessSpec ps;
  // Looked up anew each call: staging or the administrator may change what
  // PATH finds while the adapter runs.
  Result<std::string> path = LookPath(exe, PathEnv());
  if (!path.ok()) return runFailure(exe, path.error(), "");
  ps.path = std::move(path).value();
  ps.argv.reserve(args->size() + 1);
  ps.argv.push_back(exe);
  for (auto& a : *args) ps.argv.push_back(std::move(a));
  ps.env = dedupeEnv(childEnv());
  ps.has_stdin = !call.Stdin.empty();
  ps.stdin_data = call.Stdin;
  ps.capture_limit = maxOutputBytes;
  ps.grace = grace_;

  ProcessOutcome o = RunProcess(ctx, ps);
  const std::string_view err_text = TrimSpace(o.err.Bytes());
  if (o.start_error) return runFailure(exe, o.start_error, err_text);

  int status = 0;
  if (!o.exited) {
    status = -1;
  } else if (o.exit_code != 0) {
    status = o.exit_code;
  } else if (o.kill_sent) {
    // Exited 0, but only after the context's kill had been sent: the run
    // may have been cut short.
    return runFailure(exe, o.ctx_err ? o.ctx_err : Error::New("killed at context end"), err_text);
  } else if (o.grace_overrun) {
    return runFailure(exe, Error::New("output streams still open " + durationText(grace_) + " after exit"), err_text);
  }

  const std::string_view out_text = TrimSpace(o.out.Bytes());
  const bool truncated = o.out.truncated() || o.err.truncated();
  if (status != 0 || out_text.empty() || o.out.truncated()) {
    return outputRecord(status, err_text, out_text, truncated);
  }
  // Checked and compacted in one pass. Output that is already compact
  // becomes the payload in its own buffer, trimmed in place: it can be
  // megabytes, and copying it again costs as much as checking it.
  const auto lead = static_cast<size_t>(out_text.data() - o.out.Bytes().data());
  std::string captured = o.out.Take();
  const std::string_view text = std::string_view(captured).substr(lead, out_text.size());
  Result<json::Compact> payload = json::Compact::FromBuffer(&captured, text);
  if (payload.ok()) return payload;
  return outputRecord(status, err_text, text, truncated);
}

}  // namespace tavisk
