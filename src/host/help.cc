#include "host/help.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "common/fd.h"
#include "common/json.h"
#include "common/log.h"
#include "common/sys.h"
#include "host/help_text.h"
#include "stage/beneath.h"
#include "stage/manifest.h"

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

// Map members in ascending byte order of their keys: std::map orders
// std::string keys by unsigned byte comparison.
void addStringMap(json::Builder& b, const std::map<std::string, std::string>& m) {
  b.BeginObject();
  for (const auto& [k, v] : m) b.Key(k).String(v);
  b.EndObject();
}

}  // namespace

const std::vector<methodDoc>& helpMethods() {
  static const auto* docs = [] {
    auto* out = new std::vector<methodDoc>;
    for (const methodRow& row : methodTable()) out->push_back(row.doc);
    return out;
  }();
  return *docs;
}

helpDoc BuildHelpDoc(const std::string& version) {
  helpDoc doc;
  doc.App = kApp;
  doc.Version = version;
  doc.Description = kDescription;
  doc.DurationClasses = {{"fast", helptext::kClassFast}, {"med", helptext::kClassMed}, {"slow", helptext::kClassSlow}};
  doc.Methods = helpMethods();
  return doc;
}

json::Compact EncodeHelpDoc(const helpDoc& doc) {
  json::Builder b(4096);
  b.BeginObject();
  b.Key("app").String(doc.App);
  b.Key("version").String(doc.Version);
  b.Key("description").String(doc.Description);
  b.Key("duration_classes");
  addStringMap(b, doc.DurationClasses);
  b.Key("methods").BeginArray();
  for (const methodDoc& m : doc.Methods) {
    b.BeginObject();
    b.Key("method").String(m.Method);
    b.Key("kind").String(m.Kind);
    b.Key("summary").String(m.Summary);
    if (!m.Params.empty()) {
      b.Key("params");
      addStringMap(b, m.Params);
    }
    b.Key("duration").String(m.Duration);
    if (!m.Roundtrip.empty()) b.Key("typical_roundtrip").String(m.Roundtrip);
    b.EndObject();
  }
  b.EndArray();
  b.EndObject();
  return std::move(b).Finish();
}

ipc::Handler helpHandler(const std::string& version) {
  auto doc = std::make_shared<const json::Compact>(EncodeHelpDoc(BuildHelpDoc(version)));
  // Shared, not copied, by every reply: the frame writer sends its bytes
  // where they lie, without a second pass (it is known to be compact).
  return [doc](const Context&, const ipc::Envelope&) -> Result<json::RawJson> { return json::RawJson::Shared(doc); };
}

std::string readAppVersion(const std::string& manifest_path) {
  const std::string unknown = "unknown";
  if (manifest_path.empty()) return unknown;
  // The app root may hold what an archive left at this name: a FIFO or a
  // device is refused without waiting, and the size is bounded.
  Result<std::string> content = stage::readDataFile(manifest_path, stage::kManifestLimit);
  if (!content.ok()) {
    // A missing manifest is an ordinary "unknown"; any other failure (a
    // directory, a FIFO, an oversized file, EIO, EMFILE) would hide the
    // version for the life of the process, so it is said once.
    if (!Is(content.error(), ErrNotExist)) Log("tavisk-app: app version unknown: " + content.error().message());
    return unknown;
  }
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
