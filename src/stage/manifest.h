// Staging driver: reads the install manifest "install.json" of the app
// root, stages the assets of the adapter's own platform (hostOS/hostArch)
// in their order, runs their install steps and returns the staged command
// path. Runs once on the start-up thread before anything listens; children
// (tar, install steps) run one at a time and are always waited for.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"
#include "stage/asset.h"
#include "stage/platform.h"

namespace tavisk {

// Stages the assets of `appDir`'s install manifest. Returns the staged
// command path: empty without "install.json" or when no asset matches the
// manifest's command. `appDir` may be relative or empty (the working
// directory). Each step that succeeded (fetch, unpack or placement, an
// asset found already staged, an install step) is reported to `observe`
// when it is set; staging itself logs nothing.
Result<std::string> StageAssets(const Context& ctx, const std::string& appDir,
                                const stage::StageObserver& observe = {});

// The app root: the directory part of `manifestOption` (cleaned; "." for a
// bare file name) when that option is non-empty, else the value of APP
// (`appEnv`, null when unset), unchanged, or "".
std::string ResolveAppRoot(const std::string& manifestOption, const char* appEnv);

}  // namespace tavisk

namespace tavisk::stage {

inline constexpr std::string_view hostOS = "linux";
inline constexpr std::string_view hostArch = TAVISK_HOST_ARCH;
inline constexpr std::chrono::seconds installStepTimeout{120};

// Takes the exclusive flock on the directory `appDir` ("" is the working
// directory) and returns the descriptor that holds it. While another start
// holds it, reports kWaiting to `observe` once and retries every 100 ms,
// giving up with the context's error when `ctx` ends. An app root that
// cannot be opened as a directory gives an empty descriptor (no lock):
// reading its install manifest then decides.
Result<UniqueFd> lockAppRoot(const Context& ctx, const std::string& appDir, const StageObserver& observe);

// Reads the install manifest by the JSON reading rules: exactly one value;
// null anywhere leaves that value empty (a null document is an empty spec,
// a null asset one with every field empty); a wrong JSON type fails.
Result<installSpec> parseInstallSpec(std::string_view text);

// The distinct "os/arch" pairs of `assets`, sorted, joined with ", ";
// "none" for no assets.
std::string availablePlatforms(const std::vector<installAsset>& assets);

// Whether an asset's exec_path names `command`: its last element (path
// base, trailing slashes ignored) or the whole text equals it.
bool matchesCommand(const std::string& execPath, const std::string& command);

// Runs `execPath` with `args` with the whole environment, /dev/null on
// standard input and both output streams collected together. Fails with
// "<execPath> <args joined by blanks>: <cause>: <trimmed output>", the
// output cut at maxStepOutputBytes (stage/step.h) as tar's is.
Error runInstallStep(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args);
// The same with its deadline as a parameter (for tests).
Error runInstallStepWithin(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline);

}  // namespace tavisk::stage
