// Asset placement: puts one verified asset at its place under the app root,
// as a single file with the mode of its role or by unpacking a gzip'd tar
// archive whose member names were tested first, and records the success in
// a staged marker (appRoot/.staged/<sha256>, an empty file).
//
// Runs on the start-up path, one asset at a time. `tar` runs as a child
// process that is always waited for, bounded to 120 seconds per run.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "process/sink.h"
#include "stage/asset.h"

namespace tavisk::stage {

// Lexical path cleaning: repeated slashes collapse, "." elements go, ".."
// removes the element before it (dropped right after a leading "/", kept at
// the start of a relative path), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
// An absolute part after the first is still joined under it.
std::string joinPath(const std::vector<std::string_view>& parts);
// Everything before the last element, cleaned ("." without a "/").
std::string dirPath(std::string_view p);

// Makes sure `a` stands at its place under `appDir` and returns execAbs,
// `appDir` joined with the asset's exec_path. Skips an asset whose marker
// and execAbs both exist; otherwise fetches, places, confirms and marks it.
// Errors carry complete "stage: ..." messages. Each step that succeeded is
// reported to `observe` when it is set. When `ctx` ends, the fetch or the
// tar run under way stops (tar is killed and reaped) and the temporary
// download is removed before the error returns.
Result<std::string> stageOne(const Context& ctx, const std::string& appDir, const installAsset& a,
                             const StageObserver& observe = {});

// Moves the verified download `src` to `dest` with mode 0644 for role
// "data", else 0755 (exact, set before the rename); falls back to a copy
// when the rename fails (another file system, say). The data is synced
// before the rename (the copy syncs its output), and the directory of
// `dest` after it.
Error installFile(const std::string& src, const std::string& dest, const std::string& role);

// Copies the bytes of `src` into `dest`, created with `mode` (less the
// umask) when absent, truncated when present, and syncs `dest` before
// closing it. Streams through one buffer.
Error copyFile(const std::string& src, const std::string& dest, unsigned mode);

// Tests the member names of `archive`, then unpacks it into `dir` with
// `tar -xzf archive -C dir`. stageOne syncs the members afterwards. tar's combined output in the failure message is
// cut at maxStepOutputBytes (stage/step.h), marked " [output truncated]".
Error extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir);

// Lists `archive` with `tar -tzf` and refuses absolute member names and
// names with a ".." piece. The listing is checked as it streams in, so
// memory stays bounded by one line (1 MiB) however long tar's output; tar's
// standard error is read and dropped. A failing listing fails as such
// ("tar -tzf (list): %w") whatever its names.
Error assertSafeArchive(const Context& ctx, const std::string& archive);

// The name test of assertSafeArchive, fed a listing in pieces of any size:
// lines split at "\n" (a "\r" before it dropped, a last line without one
// counted); a line longer than 1 MiB, its end included, is an error. The
// first offending line decides; the rest of the listing is accepted and
// dropped. Not copyable (it hands a pointer to itself to its line sink).
class listingCheck final : public OutputSink {
 public:
  listingCheck();
  listingCheck(const listingCheck&) = delete;
  listingCheck& operator=(const listingCheck&) = delete;
  size_t Write(std::string_view p) override { return lines_.Write(p); }
  // The verdict once the listing has ended: the empty error when every
  // line passed.
  Error Finish();

 private:
  Error first_;  // the first unsafe name
  LineSink lines_;
};

// The same test over a listing already in memory.
Error checkArchiveListing(std::string_view listing);

// fsync of the file or directory at `path`.
Error syncPath(const std::string& path);
// fsync of `from` and of each directory above it up to `appDir` ("" is
// the working directory) included.
Error syncDirs(const std::string& from, const std::string& appDir);
// syncfs of the file system that holds the directory `dir`.
Error syncFileSystem(const std::string& dir);
// Writes the empty marker file at `marker` (appDir/.staged/<sha256>),
// creating ".staged" when missing, and syncs the marker, ".staged" and the
// app root. Failures are ignored: a missing marker costs a fetch.
void writeMarker(const std::string& marker, const std::string& appDir);

// Directory creation with all missing parents, mode 0755 less the umask.
Error mkdirAll(const std::string& path);

}  // namespace tavisk::stage
