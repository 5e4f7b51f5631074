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
  const RootDir root = TRY(RootDir::Open(appDir));
  const UniqueFd staged = TRY(root.MkdirAll(".staged"));
  const std::string stagedPath = root.Join(".staged");
  BesideFile m = TRY(BesideFile::Create(staged.get(), stagedPath, digest, 0644));
  RETURN_IF_ERROR(m.Publish());
  // ".staged" holds the marker's entry, the app root that of ".staged".
  RETURN_IF_ERROR(sys::Fsync(staged.get(), stagedPath));
  return sys::Fsync(root.fd(), root.path());
}

namespace {

// fsync of the file or directory at `path`.
Error syncPath(const std::string& path) {
  // O_RDONLY serves for fsync; O_NONBLOCK keeps a FIFO planted at the path
  // from holding the open.
  const UniqueFd fd = TRY(sys::Open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return sys::Fsync(fd.get(), path);
}

}  // namespace

Error syncDirs(const std::string& from, const std::string& appDir) {
  const std::string root = cleanPath(appDir);
  std::string dir = cleanPath(from);
  for (;;) {
    RETURN_IF_ERROR(syncPath(dir));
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
    RETURN_IF_ERROR(mkdirAll(std::string(trimmed.substr(0, slash))));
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
  const UniqueFd in = TRY(sys::Open(src, O_RDONLY | O_CLOEXEC));
  std::vector<char> buf(1 << 16);
  for (;;) {
    RETURN_IF_ERROR(ctx.Err());
    const size_t n = TRY(sys::Read(in.get(), buf.data(), buf.size(), src));
    if (n == 0) return Error();
    RETURN_IF_ERROR(WriteAll(out, std::string_view(buf.data(), n), dest));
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
  if (Error e = sys::Chmod(src, mode)) return Error::Wrapf("stage: chmod " + Quote(dest) + ": ", e);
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
  if (Error e = sys::Fsync(dir->get(), root->Join(parentRel))) return fail(e);
  return Error();
}

}  // namespace tavisk::stage
