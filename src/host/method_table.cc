/*
 * Holds the one method table that both handler registration and the help document walk, built on
 * the first call. Six rows forward to the backend, each bounded by "60s": five fill fixed argument
 * templates, and "tavisk.exec" is a pass-through. The two "tavisk.help" rows have no forward and
 * no timeout.
 */
#include "host/method_table.h"

#include "host/help_text.h"

namespace tavisk {

const std::vector<methodRow>& methodTable() {
  using namespace helptext;
  // The rows are created once through a function-local static, so concurrent first calls still
  // build them only once. They are never deleted, so the returned reference stays valid during
  // exit-time destruction too.
  static const auto* rows = new std::vector<methodRow>{
      {.doc = {.Method = "tavisk.scan",
               .Kind = "utility",
               .Summary = kSummaryScan,
               .Params = {{"path", kParamPath}},
               .Duration = "med"},
       .forward = Spec{.Args = {"tavisk", "scan", "${path}"}},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.status", .Kind = "utility", .Summary = kSummaryStatus, .Duration = "fast"},
       .forward = Spec{.Args = {"tavisk", "status"}},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.targets", .Kind = "utility", .Summary = kSummaryTargets, .Duration = "fast"},
       .forward = Spec{.Args = {"tavisk", "targets"}},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.config", .Kind = "utility", .Summary = kSummaryConfig, .Duration = "fast"},
       .forward = Spec{.Args = {"tavisk", "config"}},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.version", .Kind = "utility", .Summary = kSummaryVersion, .Duration = "fast"},
       .forward = Spec{.Args = {"tavisk", "version"}},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.exec",
               .Kind = "utility",
               .Summary = kSummaryExec,
               .Params = {{"args", kParamArgs}, {"stdin", kParamStdin}},
               .Duration = "med"},
       .forward = Spec{.Passthrough = true},
       .timeout = "60s"},
      {.doc = {.Method = "tavisk.help", .Kind = "utility", .Summary = kSummaryUsage, .Duration = "fast"}},
      {.doc = {.Method = "tavisk.help",
               .Kind = "meta",
               .Summary = kSummaryHelp,
               .Duration = "fast",
               .Roundtrip = "instant (local, no backend call)"}},
  };
  return *rows;
}

}  // namespace tavisk
