// The help document served by "tavisk.help": the app, its version, a
// description, the duration classes and every method. It is encoded once at
// start-up into one Compact, which every reply shares.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "host/method_table.h"
#include "ipc/server.h"

namespace tavisk {

struct helpDoc {
  std::string App;
  std::string Version;
  std::string Description;
  std::map<std::string, std::string> DurationClasses;
  std::vector<methodDoc> Methods;
};

// The help entries of the method table (host/method_table.h), in its order.
const std::vector<methodDoc>& helpMethods();

// The document for `version`, and its compact JSON encoding.
helpDoc BuildHelpDoc(const std::string& version);
json::Compact EncodeHelpDoc(const helpDoc& doc);

// The handler of "tavisk.help": ignores its request, returns the document.
ipc::Handler helpHandler(const std::string& version);

// The pinned manifest's "app_version", or "unknown" for an empty path, an
// unreadable or malformed file, or an absent/null/empty/non-string value.
// A file that exists but cannot be read is also logged, once per call:
// "tavisk-app: app version unknown: read <path>: is a directory". The file
// is read as stage::readDataFile reads it: only a regular file of at most
// stage::kManifestLimit bytes, never through a link out of its directory.
std::string readAppVersion(const std::string& manifest_path);
// The decoding part of readAppVersion: the "app_version" of a manifest's
// text, or "unknown".
std::string appVersionFromText(std::string_view content);

}  // namespace tavisk
