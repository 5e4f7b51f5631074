// The install manifest "install.json": its reading rules, and the facts the
// staging driver (stage/staging.h) takes from it: the adapter's own
// platform in the manifest's names, the platforms a manifest offers, and
// which asset is the command. Pure functions of their input.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "stage/asset.h"
#include "stage/platform.h"

namespace tavisk::stage {

inline constexpr std::string_view hostOS = "linux";
inline constexpr std::string_view hostArch = TAVISK_HOST_ARCH;

// The largest install manifest, and pinned manifest, that is read: a real
// one is a few KiB; an archive member in their place (a link to /dev/zero,
// say) must not cost more than this.
inline constexpr size_t kManifestLimit = size_t{16} << 20;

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

}  // namespace tavisk::stage
