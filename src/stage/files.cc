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
#include "stage/beneath.h"
#include "stage/paths.h"

namespace tavisk::stage {

unsigned fileMode(const std::string& role) { return role == "data" ? 0644 : 0755; }

Error writeMarker(const std::string& appDir, const std::string& digest) {
  Result<RootDir> root = RootDir::Open(appDir);
  if (!root.ok()) return root.error();
  Result<UniqueFd> staged = root->MkdirAll(".staged");
  if (!staged.ok()) return staged.error();
  const std::string stagedPath = root->Join(".staged");
  Result<BesideFile> m = BesideFile::Create(staged->get(), stagedPath, digest, 0644);
  if (!m.ok()) return m.error();
  if (Error e = m->Publish()) return e;
  // ".staged" holds the marker's entry, the app root that of ".staged".
  if (::fsync(staged->get()) != 0) return SysError("fsync", stagedPath, errno);
  if (::fsync(root->fd()) != 0) return SysError("fsync", root->path(), errno);
  return Error();
}

namespace {

// fsync of the file or directory at `path`.
Error syncPath(const std::string& path) {
  // O_RDONLY serves for fsync; O_NONBLOCK keeps a FIFO planted at the path
  // from holding the open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SysError("open", path, errno);
  if (::fsync(fd.get()) != 0) return SysError("fsync", path, errno);
  return Error();
}

}  // namespace

Error syncDirs(const std::string& from, const std::string& appDir) {
  const std::string root = cleanPath(appDir);
  std::string dir = cleanPath(from);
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

namespace {

// Copies the bytes of `src` to `out` (not owned), named `dest` in messages,
// through one buffer; stops with the context's error when `ctx` ends.
Error copyInto(const Context& ctx, const std::string& src, int out, const std::string& dest) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return SysError("open", src, errno);
  std::vector<char> buf(1 << 16);
  for (;;) {
    if (Error e = ctx.Err()) return e;
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", src, errno);
    }
    if (n == 0) return Error();
    if (Error e = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), dest)) return e;
  }
}

}  // namespace

Error installFile(const Context& ctx, const std::string& src, const std::string& appDir, const std::string& execPath,
                  const std::string& role) {
  const std::string dest = joinPath({appDir, execPath});
  const belowPath below = splitBelow(appDir, execPath);
  const std::string parentRel = dirPath(below.rel);
  const std::string name = below.rel.substr(below.rel.rfind('/') == std::string::npos ? 0 : below.rel.rfind('/') + 1);
  Result<RootDir> root = RootDir::Open(below.base);
  Result<UniqueFd> dir = root.ok() ? root->MkdirAll(parentRel) : Result<UniqueFd>(root.error());
  if (!dir.ok()) return Error::Wrapf("stage: mkdir for " + Quote(dest) + ": ", dir.error());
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
  if (name == "." || name == "..") return fail(SysError("rename", dest, EISDIR));
  // renameat replaces the entry itself: a link or FIFO planted at the
  // target is not followed.
  if (::renameat(AT_FDCWD, src.c_str(), dir->get(), name.c_str()) != 0) {
    const int err = errno;
    if (err != EXDEV) return fail(SysError("rename", dest, err));
    Result<BesideFile> copy = BesideFile::Create(dir->get(), root->Join(parentRel), name, mode);
    if (!copy.ok()) return fail(copy.error());
    if (Error e = copyInto(ctx, src, copy->fd(), copy->path())) return fail(e);
    if (Error e = copy->Publish()) return fail(e);
  }
  if (::fsync(dir->get()) != 0) return fail(SysError("fsync", root->Join(parentRel), errno));
  return Error();
}

}  // namespace tavisk::stage
