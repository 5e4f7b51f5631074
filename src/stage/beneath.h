// Files below a directory: the app root holds what archives left there,
// so a symbolic link or FIFO in it is data, never a way out or a wait.
// Every path here is resolved below an open directory (openat2 with
// RESOLVE_BENEATH on Linux 5.6 and later, a walk of the components with
// O_NOFOLLOW elsewhere): a link that stays below the directory is followed,
// an absolute one or one whose ".." climbs above it fails with
// ErrOutsideRoot. Files are published by writing them beside their name and
// renaming them over it, so whatever stood there is replaced, not followed.
//
// A RootDir owns its descriptor; it is used by one thread at a time. The
// functions keep no state apart from the test switch below.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace tavisk::stage {

// The cause of a path that would resolve outside its directory.
extern const Error ErrOutsideRoot;

// Opens `rel` (relative and cleaned, see cleanPath; "." is the directory
// itself) below the directory `dirfd` (not owned) with open(2)'s `flags` and
// `mode`. Returns the descriptor, or -1 with errno set: EXDEV when the
// resolution would leave `dirfd`, ELOOP after 40 links.
int openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// For tests: true makes openBeneath walk the components as it does where
// openat2 is missing; false (the default) uses openat2 where it exists.
void walkComponentsForTests(bool on);

// The content of the file at `path`, opened below its own directory (see
// openBeneath) without waiting (O_NONBLOCK) and read only when it is a
// regular file of at most `limit` bytes. Failures: "open <path>: ..."
// (wrapping ErrNotExist when it is absent), "read <path>: is a directory",
// "read <path>: not a regular file" (a FIFO, a device, a socket),
// "read <path>: larger than <limit> bytes".
Result<std::string> readDataFile(const std::string& path, size_t limit);

// An open directory under which staging writes, and its path for messages.
class RootDir {
 public:
  // Opens the directory `path` ("" is the working directory) as given,
  // links included: the path itself comes from the daemon, not from an
  // archive. Failures: "open <path>: ...".
  static Result<RootDir> Open(const std::string& path);

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // `rel` joined under path(), for messages.
  std::string Join(std::string_view rel) const;

  // openBeneath of `rel`, O_CLOEXEC added. Failures name the joined path:
  // "open <path>: ...", and for a way out of the directory
  // "open <path>: a symbolic link leads outside the app root" (wrapping
  // ErrOutsideRoot).
  Result<UniqueFd> OpenFile(std::string_view rel, int flags, mode_t mode = 0) const;

  // The directory `rel` and every missing one above it (mode 0755 less
  // the umask), opened for reading (it can be fsynced and written into with
  // the *at calls). Failures read "mkdir <path>: ...".
  Result<UniqueFd> MkdirAll(std::string_view rel) const;

 private:
  RootDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::string path_;
};

// A new file beside `name` in the directory `dirfd` (not owned), created
// O_EXCL with `mode` (less the umask) and open for writing; its name is
// ".<name>.<random>". The file is removed when the object goes unless
// Publish renamed it.
class BesideFile {
 public:
  // `display` names the directory in messages. Failures: "open <display>/.<name>...: ...".
  static Result<BesideFile> Create(int dirfd, const std::string& display, const std::string& name, mode_t mode);
  ~BesideFile();
  BesideFile(BesideFile&& o) noexcept;
  BesideFile& operator=(BesideFile&&) = delete;
  BesideFile(const BesideFile&) = delete;
  BesideFile& operator=(const BesideFile&) = delete;

  int fd() const { return fd_.get(); }
  // The file's path, for messages.
  std::string path() const { return display_ + "/" + tmp_; }
  // fsync, close, and rename over `name`: whatever stood there (a file, a
  // link, a FIFO) is replaced. Failures name the call and the path.
  Error Publish();

 private:
  BesideFile(int dirfd, std::string display, std::string name, std::string tmp, UniqueFd fd)
      : dirfd_(dirfd), display_(std::move(display)), name_(std::move(name)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  int dirfd_;
  std::string display_;
  std::string name_;
  std::string tmp_;  // empty once published or moved from
  UniqueFd fd_;
};

}  // namespace tavisk::stage
