// Staging driver: reads the install manifest "install.json" of the app
// root, stages the assets of the adapter's own platform (hostOS/hostArch)
// in their order, runs their install steps and returns the staged command
// path. Each asset is fetched (stage/fetch.h), placed as a file
// (stage/files.h) or unpacked (stage/archive.h), and recorded in a staged
// marker (appRoot/.staged/<sha256>, an empty file).
//
// Runs once on the start-up thread before anything listens; children (tar,
// install steps) run one at a time and are always waited for.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"
#include "stage/asset.h"

namespace tavisk {

// Stages the assets of `appDir`'s install manifest. Returns the staged
// command path: empty without "install.json" or when no asset matches the
// manifest's command. `appDir` may be relative or empty (the working
// directory). One start stages an app root at a time (lockAppRoot); stale
// downloads of earlier starts are swept from the temporary directory once
// the manifest is read. Each step that succeeded (fetch, unpack or
// placement, an asset found already staged, an install step) is reported
// to `observe` when it is set; staging itself logs nothing.
Result<std::string> StageAssets(const Context& ctx, const std::string& appDir,
                                const stage::StageObserver& observe = {});

// The app root: the directory part of `manifestOption` (cleaned; "." for a
// bare file name) when that option is non-empty, else the value of APP
// (`appEnv`, null when unset), unchanged, or "".
std::string ResolveAppRoot(const std::string& manifestOption, const char* appEnv);

}  // namespace tavisk

namespace tavisk::stage {

// Takes the exclusive flock on the directory `appDir` ("" is the working
// directory) and returns the descriptor that holds it. While another start
// holds it, reports kWaiting to `observe` once and retries every 100 ms,
// giving up with the context's error as soon as `ctx` ends (cancel or
// deadline). Only an absent app root (ENOENT) gives an empty descriptor
// (no lock: it has no install manifest either); any other failure to open
// it is an error, "open <dir>: ...". StageAssets is its one caller; it is
// declared here for its tests.
Result<UniqueFd> lockAppRoot(const Context& ctx, const std::string& appDir, const StageObserver& observe);

// Makes sure `a` stands at its place under `appDir` and returns execAbs,
// `appDir` joined with the asset's exec_path. Skips an asset whose marker
// and execAbs both exist; otherwise fetches, places, confirms and marks it.
// Errors carry complete "stage: ..." messages. Each step that succeeded is
// reported to `observe` when it is set. When `ctx` ends, the fetch or the
// tar run under way stops (tar is killed and reaped) and the temporary
// download is removed before the error returns.
Result<std::string> stageOne(const Context& ctx, const std::string& appDir, const installAsset& a,
                             const StageObserver& observe = {});

}  // namespace tavisk::stage
