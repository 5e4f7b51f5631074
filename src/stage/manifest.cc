/*
 * Reads install manifests and answers questions about their assets. parseInstallSpec decodes the
 * top-level fields and keeps "assets" as raw JSON, which it then decodes element by element
 * through decodeAsset. availablePlatforms and matchesCommand work on the decoded assets.
 */
#include "stage/manifest.h"

#include <algorithm>

#include "common/json.h"

namespace tavisk::stage {
namespace {

Error decodeAsset(json::RawValue v, installAsset* a) {
  json::ObjectDecoder d;
  d.String("role", &a->role);
  d.String("os", &a->os);
  d.String("arch", &a->arch);
  d.String("url", &a->url);
  d.String("sha256", &a->sha256);
  d.String("unpack", &a->unpack);
  d.String("exec_path", &a->exec_path);
  d.Int64("order", &a->order);
  d.StringList("args", &a->args);
  return d.Decode(v);
}

Error decodeAssets(std::string_view raw, std::vector<installAsset>* out) {
  const json::RawValue v = TRY(json::ParseOne(raw));
  // The list is cleared first, so a null "assets" leaves no assets, and a failing element leaves
  // only those decoded before it.
  out->clear();
  if (v.kind == json::Kind::kNull) return Error();
  if (v.kind != json::Kind::kArray) {
    return json::CannotRead(v.kind, "field \"assets\"");
  }
  return json::ForEachElement(v.bytes, [&](json::RawValue el) -> Error {
    installAsset a;
    // Null elements are let through to decodeAsset; any other non-object fails.
    if (el.kind != json::Kind::kNull && el.kind != json::Kind::kObject) {
      return json::CannotRead(el.kind, "an element of \"assets\"");
    }
    RETURN_IF_ERROR(decodeAsset(el, &a));
    out->push_back(std::move(a));
    return Error();
  });
}

std::string baseName(std::string_view p) {
  // An empty path has base "."; a path of slashes only, such as "//", has base "/".
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

}  // namespace

Result<installSpec> parseInstallSpec(std::string_view text) {
  installSpec spec;
  std::string assetsRaw;
  json::ObjectDecoder d;
  d.Int64("schema", &spec.schema);
  d.String("app", &spec.app);
  d.String("version", &spec.version);
  d.String("command", &spec.command);
  // Taken raw so that a later duplicate, null included, replaces the list.
  d.Raw("assets", &assetsRaw);
  RETURN_IF_ERROR(d.DecodeText(text));
  // Empty when no "assets" field was read, and the list then stays empty.
  if (!assetsRaw.empty()) {
    RETURN_IF_ERROR(decodeAssets(assetsRaw, &spec.assets));
  }
  return spec;
}

std::string availablePlatforms(const std::vector<installAsset>& assets) {
  std::vector<std::string> seen;
  for (const installAsset& a : assets) {
    std::string p = a.os + "/" + a.arch;
    // A linear search removes duplicates, so each pair is listed once before sorting.
    if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(std::move(p));
  }
  if (seen.empty()) return "none";
  // Example: linux/amd64, darwin/arm64, linux/amd64 gives "darwin/arm64, linux/amd64".
  std::sort(seen.begin(), seen.end());
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += ", ";
    out += seen[i];
  }
  return out;
}

bool matchesCommand(const std::string& execPath, const std::string& command) {
  // Example: "bin/tool" matches command "tool" by its base, and command "bin/tool" by its whole
  // text.
  return baseName(execPath) == command || execPath == command;
}

}  // namespace tavisk::stage
