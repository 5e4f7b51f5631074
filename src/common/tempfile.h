// TempFile: a file that removes itself when its owner is done with it.
//
// Owns one path and, when it created the file, the open descriptor. It
// remembers the file's device and inode, and on destruction (or Remove())
// unlinks the path only while it still names that same file: once the file
// has been renamed away, its name is free and may already belong to someone
// else's fresh file, which must survive. Move-only; one owner at a time, not
// thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd.h"

namespace tavisk {

// $TMPDIR when set and not empty, else /tmp.
std::string DefaultTempDir();

class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { Remove(); }
  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&& o) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates `dir`/`prefix`XXXXXX with mkostemp (O_CLOEXEC, mode 0600) and
  // keeps it open for writing. Fails with "mkostemp <dir>/<prefix>XXXXXX: ...".
  static Result<TempFile> Create(std::string_view dir, std::string_view prefix);

  // Takes charge of the existing file at `path`. When `path` cannot be
  // examined nothing will be removed, and Remove() logs the file as left
  // behind. Only the tests use it: it hands a TempFile a file that Create
  // could not make (a directory, whose unlink fails, for the leftover log).
  static TempFile Adopt(std::string path);

  // Empty when nothing is held.
  const std::string& path() const { return path_; }
  // The descriptor from Create(), -1 after Adopt() or CloseFd().
  int fd() const { return fd_.get(); }
  // Closes the descriptor; the file stays. A close error is not reported.
  void CloseFd() { fd_.reset(); }

  // Closes the descriptor and unlinks the path if it still names the file
  // this object holds; then holds nothing. A file that stays behind (the
  // unlink failed, or its name could not be examined) is logged by name:
  // "tavisk-app: temporary file left behind: unlink <path>: <errno text>".
  void Remove();

 private:
  std::string path_;
  UniqueFd fd_;
  bool known_ = false;  // dev_ and ino_ identify the file
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  Error unknown_;  // why Adopt could not examine the path
};

}  // namespace tavisk
