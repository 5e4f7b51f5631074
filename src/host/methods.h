// The method handlers, one per row of the method table (host/method_table.h):
// five curated methods with fixed argument templates, the pass-through
// method "tavisk.exec", and "tavisk.help". Every forwarding method decodes
// its payload into a Call and runs the backend through the one shared Runner
// under a context derived from the request's, bounded by its row's timeout
// (60 seconds).
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "backend/argv.h"
#include "backend/call_decode.h"
#include "backend/exec.h"
#include "common/duration.h"
#include "common/error.h"
#include "ipc/server.h"

namespace tavisk {

// Fills `d` with every method. The runner must outlive the dispatcher. With
// `verbose`, every call of a method logs one line (host/verbose.h).
void registerHandlers(ipc::Dispatcher& d, const Runner& runner, const std::string& version, bool verbose = false);

// The handler of one forwarding row; with `verbose` it logs each call's
// line once the reply is known.
ipc::Handler forwardExec(const Runner& runner, Spec spec, std::chrono::nanoseconds timeout, bool verbose = false);

// Parses a duration text ("60s", "1m30s", "250ms") with ParseDuration; on
// failure the process ends with "tavisk-app: bad generated duration ...".
std::chrono::nanoseconds dur(std::string_view text);

// The base command: the staged command path when there is one, else the
// word "tavisk".
std::vector<std::string> BaseCommand(const std::string& staged_cmd);

}  // namespace tavisk
