// Placeholder substitution against a small reference written from the
// rules: "${" + a name without "}" + "}", the first "}" closes, values are
// never scanned again. Input: the template element, then NUL-separated
// name=value parameters.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/argv.h"
#include "fuzz_check.h"

namespace {

struct Ref {
  std::string text;
  std::vector<std::string> missing;
  std::vector<std::string> names;
};

Ref reference(std::string_view s, const tavisk::ParamMap& params) {
  Ref r;
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, 2, "${") == 0) {
      size_t close = s.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        std::string name(s.substr(i + 2, close - i - 2));
        r.names.push_back(name);
        if (auto it = params.find(name); it != params.end()) {
          r.text += it->second;
        } else {
          r.missing.push_back(name);
        }
        i = close + 1;
        continue;
      }
    }
    r.text += s[i++];
  }
  return r;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t cut = in.find('\0');
  std::string_view tmpl = in.substr(0, cut);
  // Held as the optional that substitute takes, so that no call copies it.
  std::optional<tavisk::ParamMap> params(std::in_place);
  while (cut != std::string_view::npos) {
    in.remove_prefix(cut + 1);
    cut = in.find('\0');
    std::string_view kv = in.substr(0, cut);
    size_t eq = kv.find('=');
    (*params)[std::string(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : std::string(kv.substr(eq + 1));
  }

  Ref want = reference(tmpl, *params);
  auto got = tavisk::substitute(tmpl, params);
  if (want.missing.empty()) {
    FUZZ_CHECK(got.ok() && *got == want.text);
  } else {
    FUZZ_CHECK(!got.ok() && got.error().message() == "backend: missing required param(s): " + joined(want.missing));
  }
  // Without a map every placeholder is missing.
  auto absent = tavisk::substitute(tmpl, std::nullopt);
  FUZZ_CHECK(absent.ok() == want.names.empty());

  // With every name given, the values (which may hold "${") come out as is.
  tavisk::Call call;
  call.Params = std::move(params);
  for (const auto& n : want.names) call.Params->emplace(n, "${" + n + "}");
  const tavisk::ParamMap& all = *call.Params;
  Ref full = reference(tmpl, all);
  auto filled = tavisk::substitute(tmpl, call.Params);
  FUZZ_CHECK(full.missing.empty() && filled.ok() && *filled == full.text);

  // The whole stage: base, the template, then the flag pairs in the
  // order of sortedKeys.
  tavisk::Spec spec{{std::string(tmpl), "x"}, true, false};
  call.Args = {"ignored"};
  auto built = tavisk::BuildArgs({"exe", "base1"}, spec, call);
  FUZZ_CHECK(built.ok() && built->size() == 4 + 2 * all.size());
  const std::vector<std::string> args = built->ToVector();
  FUZZ_CHECK(args[0] == "exe" && args[1] == "base1" && args[2] == full.text && args[3] == "x");
  size_t k = 4;
  for (const auto& name : tavisk::sortedKeys(call.Params)) {
    const std::string& flag = args[k];
    FUZZ_CHECK(flag.size() == name.size() + 2 && flag.compare(0, 2, "--") == 0 &&
               flag.compare(2, name.size(), name) == 0);
    FUZZ_CHECK(args[k + 1] == all.at(name));
    k += 2;
  }
  return 0;
}
