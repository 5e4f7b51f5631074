#include "host/methods.h"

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

}  // namespace

std::vector<std::string> BaseCommand(const std::string& staged_cmd) {
  return {staged_cmd.empty() ? std::string("tavisk") : staged_cmd};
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

std::chrono::nanoseconds dur(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) Fatal("tavisk-app: bad generated duration " + std::string(text) + ": " + d.error().message());
  return d.value();
}

}  // namespace tavisk
