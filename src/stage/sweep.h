// The sweep of stale downloads: temporary files that a killed start left
// in the temporary directory. The staging driver sweeps once per start,
// after reading the manifest.
#pragma once

#include <chrono>
#include <string>

namespace tavisk::stage {

// Removes the downloads (kDownloadPrefix, "lodray-asset-*", in
// stage/fetch.h) in `dir` that an interrupted start of this user left
// behind: regular files owned by the effective user,
// unmodified for at least `minAge`, and not locked (a live download holds
// an flock on its file; the test takes the lock without waiting, so a
// locked file is never touched). Anything that cannot be examined is left
// alone. Returns how many files were removed.
int sweepStaleDownloads(const std::string& dir, std::chrono::seconds minAge);

}  // namespace tavisk::stage
