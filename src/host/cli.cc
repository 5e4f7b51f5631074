#include "host/cli.h"

#include <cstddef>

namespace tavisk {
namespace {

struct optionDef {
  const char* name;
  const char* help;
  std::string Options::*field;
};

// Alphabetical, the order of the usage text.
const optionDef kOptions[] = {
    {"addr", "daemon address (unused by this app)", &Options::addr},
    {"cap-state", "spend-cap state path (unused by this app)", &Options::cap_state},
    {"db", "per-app sqlite path (unused: this app is stateless)", &Options::db},
    {"identity", "per-app identity path (unused by this app)", &Options::identity},
    {"manifest", "path to the pinned manifest.json (its dir is the app root)", &Options::manifest},
    {"socket", "unix socket path to listen on (provided by the lodray daemon)", &Options::socket},
};

const optionDef* findOption(const std::string& name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

}  // namespace

std::string UsageText(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += " string\n    \t";
    out += o.help;
    out += '\n';
  }
  return out;
}

ParseOutcome ParseCommandLine(const std::string& program, const std::vector<std::string>& args) {
  ParseOutcome res;
  auto fail = [&](const std::string& line) {
    res.kind = ParseOutcome::kBad;
    res.exit_code = kExitBadUsage;
    res.message = line + "\n" + UsageText(program);
    return res;
  };
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // first non-option argument
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool has_value = false;
    std::string value;
    // "=" cannot be the first character of the name.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const optionDef* opt = findOption(name);
    if (opt == nullptr) {
      if (name == "help" || name == "h") {
        res.kind = ParseOutcome::kHelp;
        res.exit_code = kExitOk;
        res.message = UsageText(program);
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    if (!has_value) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    res.options.*(opt->field) = value;
  }
  return res;
}

}  // namespace tavisk
