#include "host/methods.h"

#include <cmath>
#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "host/help.h"
#include "host/verbose.h"

namespace tavisk {
namespace {

struct Row {
  const char* method;
  Spec spec;
  const char* timeout;
};

const std::vector<Row>& forwardingRows() {
  static const auto* rows = new std::vector<Row>{
      {"tavisk.scan", Spec{{"tavisk", "scan", "${path}"}, false, false}, "60s"},
      {"tavisk.status", Spec{{"tavisk", "status"}, false, false}, "60s"},
      {"tavisk.targets", Spec{{"tavisk", "targets"}, false, false}, "60s"},
      {"tavisk.config", Spec{{"tavisk", "config"}, false, false}, "60s"},
      {"tavisk.version", Spec{{"tavisk", "version"}, false, false}, "60s"},
      {"tavisk.exec", Spec{{}, false, true}, "60s"},
  };
  return *rows;
}

constexpr char kPassthroughShape[] = "passthrough payload must be {\"args\":[...],\"stdin\"?:\"...\"}: ";

}  // namespace

std::vector<std::string> BaseCommand(const std::string& staged_cmd) {
  return {staged_cmd.empty() ? std::string("tavisk") : staged_cmd};
}

Result<ParamMap> stringParams(std::string_view payload) {
  ParamMap out;
  if (payload.empty()) return out;
  auto v = json::ParseOne(payload);
  if (!v.ok()) return Error::Wrapf("payload must be a JSON object: ", v.error());
  if (v->kind == json::Kind::kNull) return out;
  if (v->kind != json::Kind::kObject) {
    return Error::Wrapf("payload must be a JSON object: ",
                        json::CannotRead(v->kind, "an object"));
  }
  Error e = json::ForEachMember(v->bytes, [&](std::string key, json::RawValue val) -> Error {
    if (val.kind == json::Kind::kString) {
      out[key] = json::DecodeString(val.bytes);
    } else if (val.kind == json::Kind::kNull) {
      out[key] = std::string();
    } else {
      out[key] = std::string(val.bytes);
    }
    return Error();
  });
  if (e) return Error::Wrapf("payload must be a JSON object: ", e);
  return out;
}

Result<Call> decodeCall(const Spec& spec, std::string_view payload) {
  Call call;
  if (spec.Passthrough) {
    if (!payload.empty()) {
      json::ObjectDecoder dec;
      dec.StringList("args", &call.Args);
      dec.String("stdin", &call.Stdin);
      if (Error e = dec.DecodeText(payload); e) return Error::Wrapf(kPassthroughShape, e);
    }
    return call;
  }
  auto params = stringParams(payload);
  if (!params.ok()) return params.error();
  ParamMap m = std::move(params.value());
  if (auto it = m.find("stdin"); it != m.end()) {
    call.Stdin = std::move(it->second);
    m.erase(it);
  }
  call.Params = std::move(m);
  return call;
}

ipc::Handler forwardExec(const Runner& runner, Spec spec, std::chrono::nanoseconds timeout, bool verbose) {
  const Runner* r = &runner;
  if (verbose) {
    return [r, spec = std::move(spec), timeout](const Context& ctx, const ipc::Envelope& req) -> Result<json::RawJson> {
      auto call = decodeCall(spec, req.Payload);
      if (!call.ok()) {
        Log(CallLine(req.Method, req.ReqID, nullptr, call.error()));
        return call.error();
      }
      RunReport report;
      Result<json::RawJson> out = [&] {
        CancelHandle release;
        Context callCtx = Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout), &release);
        return r->Run(callCtx, spec, call.value(), &report);
      }();
      Log(CallLine(req.Method, req.ReqID, &report, out.error()));
      return out;
    };
  }
  return [r, spec = std::move(spec), timeout](const Context& ctx, const ipc::Envelope& req) -> Result<json::RawJson> {
    auto call = decodeCall(spec, req.Payload);
    if (!call.ok()) return call.error();
    CancelHandle release;
    Context callCtx =
        Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout), &release);
    return r->Run(callCtx, spec, call.value());
    // `release` cancels the derived context on the way out.
  };
}

void registerHandlers(ipc::Dispatcher& d, const Runner& runner, const std::string& version, bool verbose) {
  for (const Row& row : forwardingRows()) {
    d.Register(row.method, forwardExec(runner, row.spec, dur(row.timeout), verbose));
  }
  ipc::Handler help = helpHandler(version);
  if (verbose) {
    help = [inner = std::move(help)](const Context& ctx, const ipc::Envelope& req) -> Result<json::RawJson> {
      Result<json::RawJson> out = inner(ctx, req);
      Log(HelpLine(req.Method, req.ReqID));
      return out;
    };
  }
  d.Register("tavisk.help", std::move(help));
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // A sequence of decimal numbers, each with an optional fraction and a
  // unit: "300ms", "1.5h", "2h45m". "0" alone is allowed.
  auto bad = [&]() { return Error::New("invalid duration \"" + std::string(text) + "\""); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    long double frac = 0;
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        frac += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    if (!digits) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1e3L;
    } else if (unit == "ms") {
      mult = 1e6L;
    } else if (unit == "s") {
      mult = 1e9L;
    } else if (unit == "m") {
      mult = 60e9L;
    } else if (unit == "h") {
      mult = 3600e9L;
    } else if (unit.empty()) {
      return Error::New("missing unit in duration \"" + std::string(text) + "\"");
    } else {
      return Error::New("unknown unit \"" + std::string(unit) + "\" in duration \"" + std::string(text) + "\"");
    }
    total += (whole + frac) * mult;
    if (total > 9.2e18L) return bad();
    s.remove_prefix(u);
  }
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::chrono::nanoseconds dur(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) Fatal("tavisk-app: bad generated duration " + std::string(text) + ": " + d.error().message());
  return d.value();
}

}  // namespace tavisk
