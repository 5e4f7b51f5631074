#include "backend/argv.h"

#include <algorithm>

namespace tavisk {

namespace {

// The placeholder rule, scanned by hand rather than with a regular
// expression engine (std::regex recurses per character and is slow); it
// matches exactly what "\$\{([^}]+)\}" finds left to right: at each "${"
// the name runs to the first "}" after it and must not be empty; otherwise
// the "$" is plain text and the scan moves on by one byte. `text` gets the
// plain runs and `name` each placeholder's name, in order.
template <typename OnText, typename OnName>
void scanTemplate(std::string_view s, const OnText& text, const OnName& name) {
  size_t i = 0;
  while (i < s.size()) {
    size_t dollar = s.find("${", i);
    if (dollar == std::string_view::npos) {
      text(s.substr(i));
      break;
    }
    size_t close = s.find('}', dollar + 2);
    if (close == std::string_view::npos) {
      // No "}" anywhere after: no later "${" can close either.
      text(s.substr(i));
      break;
    }
    if (close == dollar + 2) {
      text(s.substr(i, dollar + 1 - i));
      i = dollar + 1;
      continue;
    }
    text(s.substr(i, dollar - i));
    name(s.substr(dollar + 2, close - dollar - 2));
    i = close + 1;
  }
}

// substitute, appending to `out`; on failure `out` holds part of the text.
Error substituteInto(std::string* out, std::string_view s, const std::optional<ParamMap>& params) {
  std::vector<std::string_view> missing;
  scanTemplate(
      s, [&](std::string_view plain) { out->append(plain); },
      [&](std::string_view name) {
        if (params) {
          auto it = params->find(std::string(name));
          if (it != params->end()) {
            out->append(it->second);
            return;
          }
        }
        missing.push_back(name);
      });
  if (missing.empty()) return Error();
  std::string msg = "backend: missing required param(s): ";
  for (size_t k = 0; k < missing.size(); ++k) {
    if (k > 0) msg += ", ";
    msg += missing[k];
  }
  return Error::New(std::move(msg));
}

}  // namespace

Result<std::string> substitute(std::string_view s, const std::optional<ParamMap>& params) {
  std::string out;
  out.reserve(s.size());
  RETURN_IF_ERROR(substituteInto(&out, s, params));
  return out;
}

bool SpecUsesParam(const Spec& spec, std::string_view key) {
  if (spec.Passthrough) return false;
  if (spec.ParamsAsFlags) return true;
  bool used = false;
  for (const std::string& elem : spec.Args) {
    scanTemplate(
        elem, [](std::string_view) {}, [&](std::string_view name) { used = used || name == key; });
    if (used) return true;
  }
  return false;
}

std::vector<std::string> sortedKeys(const std::optional<ParamMap>& m) {
  std::vector<std::string> keys;
  if (!m) return keys;
  keys.reserve(m->size());
  for (const auto& kv : *m) keys.push_back(kv.first);
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned char: "B" < "a", "a" < "a\xff", "ab" < "abc".
  std::sort(keys.begin(), keys.end());
  return keys;
}

Result<ArgVector> BuildArgs(const std::vector<std::string>& base, const Spec& spec, const Call& call) {
  ArgVector args(base);
  if (spec.Passthrough) {
    args.Append(call.Args);
    return args;
  }
  for (const auto& elem : spec.Args) {
    RETURN_IF_ERROR(substituteInto(args.Open(), elem, call.Params));
    args.Close();
  }
  if (spec.ParamsAsFlags && call.Params) {
    // The map is already in sortedKeys order.
    for (const auto& [key, value] : *call.Params) {
      std::string* flag = args.Open();
      flag->append("--");
      flag->append(key);
      args.Close();
      args.push_back(value);
    }
  }
  return args;
}

}  // namespace tavisk
