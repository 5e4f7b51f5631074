#include "host/verbose.h"

#include <cstdio>
#include <cstring>

#include "common/text.h"

namespace tavisk {
namespace {

// Each item quoted into `out` where it stands: a call's argument vector may
// fill execve's 2 MiB, and the line is the only copy made of it.
template <typename List>
void appendList(std::string* out, const List& items) {
  out->push_back('[');
  bool first = true;
  for (std::string_view item : items) {
    if (!first) out->push_back(' ');
    first = false;
    AppendQuoted(out, item);
  }
  out->push_back(']');
}

void appendMs(std::string* out, std::chrono::milliseconds d) {
  *out += " duration=";
  *out += std::to_string(d.count());
  *out += "ms";
}

}  // namespace

bool VerboseEnabled(const char* value) { return value != nullptr && std::strcmp(value, "1") == 0; }

std::string CallLine(std::string_view method, std::string_view req_id, const RunReport* report, const Error& failure) {
  std::string line = "tavisk-app: call method=" + Quote(method) + " req_id=" + Quote(req_id);
  if (report != nullptr && report->has_argv) {
    // Room for the vector quoted without escapes (each item, its quotes and
    // a space) and the fields after it: the line of a vector that fills
    // execve's space is 700 KB, and growing it by doubling would hold
    // 1.5 MB for a moment.
    size_t room = 256;
    for (std::string_view a : report->argv) room += a.size() + 3;
    line.reserve(line.size() + room);
    line += " argv=";
    appendList(&line, report->argv);
    line += " stdin_bytes=" + std::to_string(report->stdin_bytes);
  }
  if (report != nullptr && report->started) {
    if (report->exited) {
      line += " exit=" + std::to_string(report->exit_code);
    } else {
      line += " signal=" + std::to_string(report->term_signal);
    }
    appendMs(&line, report->duration);
    line += " stdout_bytes=" + std::to_string(report->stdout_bytes);
    line += " stderr_bytes=" + std::to_string(report->stderr_bytes);
    line += report->truncated ? " truncated=true" : " truncated=false";
  }
  if (failure) {
    line += " reply=err error=" + Quote(failure.message());
  } else if (report != nullptr && report->passed_json) {
    line += " reply=json";
  } else {
    line += " reply=record";
  }
  return line;
}

std::string HelpLine(std::string_view method, std::string_view req_id) {
  return "tavisk-app: call method=" + Quote(method) + " req_id=" + Quote(req_id) + " reply=help";
}

std::string StageLine(const stage::StageEvent& ev) {
  using Kind = stage::StageEvent::Kind;
  std::string line = "tavisk-app: stage ";
  switch (ev.kind) {
    case Kind::kFetched:
      line += "fetched url=" + Quote(RedactURLs(ev.url)) + " bytes=" + std::to_string(ev.bytes) + " sha256=ok";
      appendMs(&line, ev.duration);
      break;
    case Kind::kUnpacked:
      line +=
          "unpacked url=" + Quote(RedactURLs(ev.url)) + " into=" + Quote(ev.path) + " exec_path=" + Quote(ev.exec_path);
      break;
    case Kind::kPlaced: {
      char mode[16];
      std::snprintf(mode, sizeof mode, "%04o", ev.mode);
      line += "placed url=" + Quote(RedactURLs(ev.url)) + " path=" + Quote(ev.path) + " mode=" + mode;
      break;
    }
    case Kind::kAlreadyStaged:
      line += "already-staged url=" + Quote(RedactURLs(ev.url)) + " path=" + Quote(ev.path);
      break;
    case Kind::kInstallStep:
      line += "install-step path=" + Quote(ev.path) + " args=";
      appendList(&line, ev.args);
      appendMs(&line, ev.duration);
      break;
    case Kind::kWaiting: return "tavisk-app: waiting for another start to finish staging " + Quote(ev.path);
  }
  return line;
}

}  // namespace tavisk
