// The file operations of placement, each with its durability step: a
// downloaded file moved (or copied) to its place, directories made, files
// and directories synced, and the staged marker written last.
//
// Runs on the start-up thread; every call stands alone.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tavisk::stage {

// The mode of a single-file asset: 0644 for role "data", else 0755.
unsigned fileMode(const std::string& role);

// Moves the verified download `src` to `execPath` below `appDir` (read as
// splitBelow does; the directories on the way are made below it, see
// stage/beneath.h) with mode fileMode(role), exact and set before the
// rename. On another file system (EXDEV) the bytes are copied instead,
// into a new file beside the target (mode less the umask) that is then
// renamed over it, so the file already there stays whole until the copy
// is complete. The data is synced before the rename (the copy syncs its
// output), and the directory of the target after it. Messages name
// joinPath({appDir or ".", execPath}). A copy stops when `ctx` ends, and
// its file beside the target goes.
Error installFile(const Context& ctx, const std::string& src, const std::string& appDir, const std::string& execPath,
                  const std::string& role);

// fsync of `from` and of each directory above it up to `appDir` ("" is
// the working directory) included.
Error syncDirs(const std::string& from, const std::string& appDir);
// Writes the empty marker file appDir/.staged/<digest> (mode 0644 less the
// umask) beside its name and renames it into place, creating ".staged"
// below the app root when missing, and syncs the marker, ".staged" and the
// app root. A caller may ignore the failure: a missing marker costs a
// fetch.
Error writeMarker(const std::string& appDir, const std::string& digest);

// Directory creation with all missing parents, mode 0755 less the umask,
// for a path that is trusted as given (the app root itself).
Error mkdirAll(const std::string& path);

}  // namespace tavisk::stage
