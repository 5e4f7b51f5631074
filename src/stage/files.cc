#include "stage/files.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/sys.h"
#include "common/text.h"
#include "stage/paths.h"

namespace tavisk::stage {

unsigned fileMode(const std::string& role) { return role == "data" ? 0644 : 0755; }

void writeMarker(const std::string& marker, const std::string& appDir) {
  const std::string staged = dirPath(marker);
  if (mkdirAll(staged)) return;
  UniqueFd m(::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!m || ::fsync(m.get()) != 0) return;
  // ".staged" holds the marker's entry, the app root that of ".staged".
  (void)syncDirs(staged, appDir);
}

Error syncPath(const std::string& path) {
  // O_RDONLY serves for fsync; O_NONBLOCK keeps a FIFO planted at the path
  // from holding the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SysError("fsync", path, errno);
  return Error();
}

Error syncDirs(const std::string& from, const std::string& appDir) {
  const std::string root = appDir.empty() ? "." : cleanPath(appDir);
  std::string dir = from.empty() ? "." : cleanPath(from);
  for (;;) {
    if (Error e = syncPath(dir)) return e;
    if (dir == root || dir == "/" || dir == ".") return Error();
    std::string up = dirPath(dir);
    if (up == dir) return Error();
    dir = std::move(up);
  }
}

Error mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, ENOTDIR);
  }
  // Parents first; the root and "." always exist.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    if (Error e = mkdirAll(std::string(trimmed.substr(0, slash)))) return e;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Lost a race with another creator, or the path is a dangling "..":
    // what counts is a directory there now.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return SysError("mkdir", path, err);
  }
  return Error();
}

Error copyFile(const std::string& src, const std::string& dest, unsigned mode) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", src, errno);
  UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return SysError("open", dest, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    if (n == 0) break;
    if (Error e = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), dest)) return e;
  }
  if (::fsync(out.get()) != 0) return SysError("fsync", dest, errno);
  if (::close(out.release()) != 0) return SysError("close", dest, errno);
  return Error();
}

Error installFile(const std::string& src, const std::string& dest, const std::string& role) {
  if (Error e = mkdirAll(dirPath(dest))) return Error::Wrapf("stage: mkdir for " + Quote(dest) + ": ", e);
  const unsigned mode = fileMode(role);
  if (::chmod(src.c_str(), mode) != 0) {
    return Error::Wrapf("stage: chmod " + Quote(dest) + ": ", SysError("chmod", src, errno));
  }
  // The data reaches the disk before the name does: on ext4 a rename is
  // journaled within about 5 s but delayed blocks only after about 30 s, so
  // a power cut in between would leave an empty file under the new name.
  // The copy syncs its own output.
  auto fail = [&](const Error& e) { return Error::Wrapf("stage: install " + Quote(dest) + ": ", e); };
  if (Error e = syncPath(src)) return fail(e);
  if (::rename(src.c_str(), dest.c_str()) != 0) {
    // Any rename failure (another file system, most often) falls back to a
    // copy; the rename's own error is not reported.
    if (Error e = copyFile(src, dest, mode)) return fail(e);
  }
  if (Error e = syncPath(dirPath(dest))) return fail(e);
  return Error();
}

Error syncFileSystem(const std::string& dir) {
  // One syncfs writes back every member and directory tar created with one
  // journal commit; an fsync per member costs a commit each (see
  // bench/durable_staging.sh for both).
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  if (::syncfs(fd.get()) != 0) return SysError("syncfs", dir, errno);
  return Error();
}

}  // namespace tavisk::stage
