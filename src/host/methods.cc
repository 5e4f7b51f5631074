#include "host/methods.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "host/help.h"
#include "host/method_table.h"
#include "host/verbose.h"
#include "process/env.h"

namespace tavisk {
namespace {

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
    return Error::Wrapf("payload must be a JSON object: ", json::CannotRead(v->kind, "an object"));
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

// Whether the pass-through vector `args` (a raw JSON array of strings) is
// certainly more than execve(2) takes. Counted without building anything:
// about 350,000 empty arguments fit in a 1 MiB frame, and as strings they
// held 26 to 33 MiB per request. Each escape counts as one byte, so the
// decoded sizes are never overestimated; what passes is built and started
// as before, and anything but an array of strings is left to the decoder.
bool overExecLimit(std::string_view args) {
  auto v = json::ParseOne(args);
  if (!v.ok() || v->kind != json::Kind::kArray) return false;
  const size_t space = ExecArgSpace();
  // argv[0] and its pointer, and the terminating null pointer.
  size_t need = 2 * sizeof(char*) + 1;
  bool strings = true;
  bool too_long = false;
  Error e = json::ForEachElement(v->bytes, [&](json::RawValue el) -> Error {
    if (el.kind != json::Kind::kString && el.kind != json::Kind::kNull) {
      strings = false;
      return Error::New("not a string");
    }
    size_t len = 0;
    if (el.kind == json::Kind::kString) {
      const std::string_view lit = el.bytes.substr(1, el.bytes.size() - 2);
      for (size_t i = 0; i < lit.size(); ++len)
        i += lit[i] != '\\' ? 1 : (i + 1 < lit.size() && lit[i + 1] == 'u' ? 6 : 2);
    }
    need += len + 1 + sizeof(char*);
    if (len + 1 > kExecMaxArgLen) too_long = true;
    return Error();
  });
  return !e && strings && (too_long || need > space);
}

Result<Call> decodeCall(const Spec& spec, std::string_view payload) {
  Call call;
  if (spec.Passthrough) {
    if (!payload.empty()) {
      // A vector that execve cannot take is refused before it is built.
      std::string_view args;
      json::ObjectDecoder pre;
      pre.Custom("args", [&args](json::RawValue v) -> Error {
        args = v.bytes;
        return Error();
      });
      pre.String("stdin", &call.Stdin);
      if (!pre.DecodeText(payload) && overExecLimit(args)) {
        call.ArgsTooLong = true;
        return call;
      }
      call.Stdin.clear();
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
  return [r, spec = std::move(spec), timeout, verbose](const Context& ctx,
                                                       const ipc::Envelope& req) -> Result<json::RawJson> {
    auto call = decodeCall(spec, req.Payload);
    if (!call.ok()) {
      if (verbose) Log(CallLine(req.Method, req.ReqID, nullptr, call.error()));
      return call.error();
    }
    // Filled only in verbose mode; Run measures nothing without it.
    RunReport report;
    Result<json::RawJson> out = [&] {
      // `release` cancels the derived context as soon as Run returns.
      CancelHandle release;
      Context callCtx = Context::WithTimeout(ctx, std::chrono::duration_cast<Clock::duration>(timeout), &release);
      return r->Run(callCtx, spec, call.value(), verbose ? &report : nullptr);
    }();
    if (verbose) Log(CallLine(req.Method, req.ReqID, &report, out.error()));
    return out;
  };
}

void registerHandlers(ipc::Dispatcher& d, const Runner& runner, const std::string& version, bool verbose) {
  ipc::Handler help = helpHandler(version);
  if (verbose) {
    help = [inner = std::move(help)](const Context& ctx, const ipc::Envelope& req) -> Result<json::RawJson> {
      Result<json::RawJson> out = inner(ctx, req);
      Log(HelpLine(req.Method, req.ReqID));
      return out;
    };
  }
  // A row that does not forward is the help document's own; "tavisk.help"
  // has two such rows, registered alike.
  for (const methodRow& row : methodTable()) {
    if (row.forward) {
      d.Register(row.doc.Method, forwardExec(runner, *row.forward, dur(row.timeout), verbose));
    } else {
      d.Register(row.doc.Method, help);
    }
  }
}

std::chrono::nanoseconds dur(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) Fatal("tavisk-app: bad generated duration " + std::string(text) + ": " + d.error().message());
  return d.value();
}

}  // namespace tavisk
