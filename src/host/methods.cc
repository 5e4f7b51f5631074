#include "host/methods.h"

#include <utility>

#include "common/json.h"
#include "common/log.h"
#include "host/help.h"
#include "host/method_table.h"
#include "host/verbose.h"

namespace tavisk {

std::vector<std::string> BaseCommand(const std::string& staged_cmd) {
  return {staged_cmd.empty() ? std::string("tavisk") : staged_cmd};
}

ipc::Handler forwardExec(const Runner& runner, Spec spec, std::chrono::nanoseconds timeout, bool verbose) {
  const Runner* r = &runner;
  return
      [r, spec = std::move(spec), timeout, verbose](const Context& ctx, ipc::Envelope& req) -> Result<json::RawJson> {
        // The payload goes once decoded: with the argument vector of a
        // pass-through call at its start (its bytes and pointers, up to 2 MiB)
        // it would add as much as the frame again.
        auto call = decodeCall(spec, json::RawJson(std::move(req.Payload)));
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
          return r->Run(callCtx, spec, std::move(call).value(), verbose ? &report : nullptr);
        }();
        if (verbose) Log(CallLine(req.Method, req.ReqID, &report, out.error()));
        return out;
      };
}

void registerHandlers(ipc::Dispatcher& d, const Runner& runner, const std::string& version, bool verbose) {
  ipc::Handler help = helpHandler(version);
  if (verbose) {
    help = [inner = std::move(help)](const Context& ctx, ipc::Envelope& req) -> Result<json::RawJson> {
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
