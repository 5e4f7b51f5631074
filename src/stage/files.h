// The file operations of placement, each with its durability step: a
// downloaded file moved (or copied) to its place, directories made, files
// and directories synced, and the staged marker written last.
//
// Runs on the start-up thread; every call stands alone.
#pragma once

#include <string>

#include "common/error.h"

namespace tavisk::stage {

// The mode of a single-file asset: 0644 for role "data", else 0755.
unsigned fileMode(const std::string& role);

// Moves the verified download `src` to `dest` with mode fileMode(role)
// (exact, set before the rename); falls back to a copy when the rename
// fails (another file system, say). The data is synced before the rename
// (the copy syncs its output), and the directory of `dest` after it.
Error installFile(const std::string& src, const std::string& dest, const std::string& role);

// Copies the bytes of `src` into `dest`, created with `mode` (less the
// umask) when absent, truncated when present, and syncs `dest` before
// closing it. Streams through one buffer.
Error copyFile(const std::string& src, const std::string& dest, unsigned mode);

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
