// The operator's verbose log (TAVISK_APP_VERBOSE=1): one line per call of a
// method and one per staging step, written by the host through Log. The
// runner and staging only report facts (RunReport, StageEvent); the words
// and their order live here.
//
// Every line is "tavisk-app: " + a fixed word + key=value pairs. Texts that
// come from outside (method, req_id, argv elements, paths, URLs, messages)
// are quoted with Quote, so a line stays one line whatever they hold:
//
//   call method="tavisk.scan" req_id="7" argv=["tavisk" "scan" "./f"] stdin_bytes=0
//        exit=0 duration=12ms stdout_bytes=31 stderr_bytes=0 truncated=false reply=json
//   call method="tavisk.exec" req_id="8" argv=["scan-cmd"] stdin_bytes=52 signal=9
//        duration=60001ms stdout_bytes=0 stderr_bytes=0 truncated=false reply=record
//   call method="tavisk.scan" req_id="9" reply=err error="backend: missing required param(s): path"
//   call method="tavisk.help" req_id="1" reply=help
//   stage fetched url="..." bytes=12345 sha256=ok duration=40ms
//   stage unpacked url="..." into="run/app" exec_path="bin/tavisk"
//   stage placed url="..." path="run/app/bin/tavisk" mode=0755
//   stage already-staged url="..." path="run/app/bin/tavisk"
//   stage install-step path="run/app/bin/tavisk" args=["tavisk" "version"] duration=15ms
//
// (each call line is one line; it is wrapped here only for reading). A call
// line holds argv and stdin_bytes once the argument vector was built, and
// the exit status or signal, duration and byte counts once the backend
// started. The backend's standard input is never logged, only its length.
// Stateless functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "backend/exec.h"
#include "common/error.h"
#include "stage/asset.h"

namespace tavisk {

// Whether the variable's value (null when unset) turns the mode on: exactly
// "1".
bool VerboseEnabled(const char* value);

// The line of one forwarding call: `report` as Run filled it (null when the
// call failed before Run, as a payload that does not decode), `failure` the
// handler's error (the empty error for a reply).
std::string CallLine(std::string_view method, std::string_view req_id, const RunReport* report, const Error& failure);

// The line of one tavisk.help call.
std::string HelpLine(std::string_view method, std::string_view req_id);

// The line of one staging step. kWaiting has a line of its own, for the
// default log: "tavisk-app: waiting for another start to finish staging
// <app root, quoted>".
std::string StageLine(const stage::StageEvent& ev);

}  // namespace tavisk
