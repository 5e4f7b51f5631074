#include "host/help.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "common/fd.h"
#include "common/json.h"
#include "common/sys.h"
#include "host/help_text.h"

namespace tavisk {
namespace {

constexpr char kApp[] = "io.lodray.tavisk";

constexpr char kDescription[] =
    "TAVISK is a runtime firewall for AI agents: it scans files, shell commands and tool results for prompt "
    "injection, jailbreaks, homoglyph/leetspeak obfuscation and impersonation before the agent acts on them. "
    "It ships as a single small executable (about 9 MB) and works fully offline. Its first level is "
    "Aho-Corasick pattern matching over a curated rule set, plus an optional local judge model for the cases "
    "the patterns cannot settle. On a held-out set of attacks and benign inputs it reaches 96% recall at 99% "
    "precision.";

void AppendStringMap(std::string* out, const std::map<std::string, std::string>& m) {
  // std::map orders keys by unsigned byte comparison for std::string.
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out->push_back(',');
    first = false;
    json::AppendString(out, k);
    out->push_back(':');
    json::AppendString(out, v);
  }
  out->push_back('}');
}

}  // namespace

const std::vector<methodDoc>& helpMethods() {
  using namespace helptext;
  static const auto* rows = new std::vector<methodDoc>{
      {"tavisk.scan", "utility", kSummaryScan, {{"path", kParamPath}}, "med", ""},
      {"tavisk.status", "utility", kSummaryStatus, {}, "fast", ""},
      {"tavisk.targets", "utility", kSummaryTargets, {}, "fast", ""},
      {"tavisk.config", "utility", kSummaryConfig, {}, "fast", ""},
      {"tavisk.version", "utility", kSummaryVersion, {}, "fast", ""},
      {"tavisk.exec", "utility", kSummaryExec, {{"args", kParamArgs}, {"stdin", kParamStdin}}, "med", ""},
      {"tavisk.help", "utility", kSummaryUsage, {}, "fast", ""},
      {"tavisk.help", "meta", kSummaryHelp, {}, "fast", "instant (local, no backend call)"},
  };
  return *rows;
}

helpDoc BuildHelpDoc(const std::string& version) {
  helpDoc doc;
  doc.App = kApp;
  doc.Version = version;
  doc.Description = kDescription;
  doc.DurationClasses = {
      {"fast", helptext::kClassFast}, {"med", helptext::kClassMed}, {"slow", helptext::kClassSlow}};
  doc.Methods = helpMethods();
  return doc;
}

std::string EncodeHelpDoc(const helpDoc& doc) {
  std::string out;
  out += "{\"app\":";
  json::AppendString(&out, doc.App);
  out += ",\"version\":";
  json::AppendString(&out, doc.Version);
  out += ",\"description\":";
  json::AppendString(&out, doc.Description);
  out += ",\"duration_classes\":";
  AppendStringMap(&out, doc.DurationClasses);
  out += ",\"methods\":[";
  bool first = true;
  for (const methodDoc& m : doc.Methods) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"method\":";
    json::AppendString(&out, m.Method);
    out += ",\"kind\":";
    json::AppendString(&out, m.Kind);
    out += ",\"summary\":";
    json::AppendString(&out, m.Summary);
    if (!m.Params.empty()) {
      out += ",\"params\":";
      AppendStringMap(&out, m.Params);
    }
    out += ",\"duration\":";
    json::AppendString(&out, m.Duration);
    if (!m.Roundtrip.empty()) {
      out += ",\"typical_roundtrip\":";
      json::AppendString(&out, m.Roundtrip);
    }
    out.push_back('}');
  }
  out += "]}";
  return out;
}

ipc::Handler helpHandler(const std::string& version) {
  auto doc = std::make_shared<const std::string>(EncodeHelpDoc(BuildHelpDoc(version)));
  // The document is served unchanged for the life of the process: replies
  // carry it without a second encoding pass.
  ipc::RegisterCanonicalPayload(*doc);
  return [doc](const Context&, const ipc::Envelope&) -> Result<std::string> { return std::string(*doc); };
}

std::string readAppVersion(const std::string& manifest_path) {
  const std::string unknown = "unknown";
  if (manifest_path.empty()) return unknown;
  Result<std::string> content = ReadFile(manifest_path);
  if (!content.ok()) return unknown;  // absent, or a directory, say
  return appVersionFromText(*content);
}

std::string appVersionFromText(std::string_view content) {
  const std::string unknown = "unknown";
  std::string version;
  json::ObjectDecoder dec;
  dec.String("app_version", &version);
  if (dec.DecodeText(content)) return unknown;
  return version.empty() ? unknown : version;
}

}  // namespace tavisk
