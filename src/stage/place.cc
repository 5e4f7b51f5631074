#include "stage/place.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "common/context.h"
#include "common/fd.h"
#include "common/sys.h"
#include "common/tempfile.h"
#include "common/text.h"
#include "process/env.h"
#include "process/run.h"
#include "stage/fetch.h"
#include "stage/step.h"

namespace tavisk::stage {
namespace {

// Each tar run, like an install step, is bounded to 120 seconds.
constexpr std::chrono::seconds kTarTimeout{120};
// A listing line may hold up to 1 MiB, its line end included.
constexpr size_t kMaxListingLine = 1 << 20;

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The mode of a single-file asset.
unsigned fileMode(const std::string& role) { return role == "data" ? 0644 : 0755; }

// Milliseconds since `start`, for the steps reported to an observer.
std::chrono::milliseconds sinceMs(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// A step of `a` for the observer, with the fields every kind shares.
StageEvent event(StageEvent::Kind kind, const installAsset& a, std::string path) {
  StageEvent ev;
  ev.kind = kind;
  ev.url = a.url;
  ev.path = std::move(path);
  ev.exec_path = a.exec_path;
  return ev;
}

// The name test of one trimmed, non-empty listing line.
Error checkMemberName(std::string_view name) {
  if (name[0] == '/') return Error::New("unsafe absolute path " + Quote(name) + " in archive");
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return Error::New("unsafe traversal path " + Quote(name) + " in archive");
    i = j + 1;
  }
  return Error();
}

}  // namespace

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

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> elems;
  size_t dotdot = 0;  // leading ".." elements of a relative path, never removed
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (elems.size() > dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdot;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string dirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(p.substr(0, slash + 1));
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

listingCheck::listingCheck()
    : lines_(kMaxListingLine, [this](std::string_view line) {
        std::string_view name = TrimSpace(line);
        if (name.empty()) return true;
        first_ = checkMemberName(name);
        return first_.ok();
      }) {}

Error listingCheck::Finish() {
  lines_.Finish();
  if (lines_.too_long()) return Error::New("tar listing: line too long");
  return first_;
}

Error checkArchiveListing(std::string_view listing) {
  listingCheck check;
  check.Write(listing);
  return check.Finish();
}

Error assertSafeArchive(const Context& parent, const std::string& archive) {
  Result<std::string> tar = LookPath("tar", PathEnv());
  if (!tar.ok()) return Error::Wrapf("tar -tzf (list): ", tar.error());
  ProcessSpec spec;
  spec.path = *tar;
  spec.argv = {"tar", "-tzf", archive};
  spec.env = CurrentEnviron();
  CancelHandle cancel;
  Context ctx = Context::WithTimeout(parent, kTarTimeout, &cancel);
  // The whole listing is read, also past an offending line: a failing tar
  // must fail as such, whatever the names it printed first.
  listingCheck check;
  capBuffer dropped(0);
  ProcessOutcome o = RunProcess(ctx, spec, &check, &dropped);
  if (Error e = ClassifyOutcome(o).failure) return Error::Wrapf("tar -tzf (list): ", e);
  return check.Finish();
}

Error extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir) {
  if (Error e = assertSafeArchive(ctx, archive)) return e;
  // An empty app root is the working directory.
  const std::string target = dir.empty() ? "." : dir;
  if (Error e = mkdirAll(target)) return e;
  return runStep(ctx, LookPath("tar", PathEnv()), {"tar", "-xzf", archive, "-C", target}, kTarTimeout, "tar -xzf");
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

Result<std::string> stageOne(const Context& ctx, const std::string& appDir, const installAsset& a,
                             const StageObserver& observe) {
  const std::string execAbs = joinPath({appDir, a.exec_path});
  const std::string marker = joinPath({appDir, ".staged", a.sha256});
  if (exists(marker) && exists(execAbs)) {
    if (observe) observe(event(StageEvent::Kind::kAlreadyStaged, a, execAbs));
    return execAbs;
  }

  const auto fetch_start = observe ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  auto downloaded = download(ctx, a.url, a.sha256);
  if (!downloaded.ok()) return downloaded.error();
  // The temporary file goes on every way out. After a rename its name is
  // free again and may belong to someone else's fresh download; TempFile
  // removes only the file we received.
  TempFile tmp = TempFile::Adopt(std::move(*downloaded));
  // The download's lock ended with its descriptor; the file stays locked
  // while it is placed (tar may take minutes) so that no other start
  // sweeps it away. It is fresh, so no sweep could take it before this.
  UniqueFd held(::open(tmp.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!held) return Error::Wrapf("stage: temp file: ", SysError("open", tmp.path(), errno));
  if (::flock(held.get(), LOCK_EX | LOCK_NB) != 0) {
    return Error::Wrapf("stage: temp file: ", SysError("flock", tmp.path(), errno));
  }
  if (observe) {
    StageEvent ev = event(StageEvent::Kind::kFetched, a, "");
    struct stat fetched;
    ev.bytes = ::stat(tmp.path().c_str(), &fetched) == 0 ? fetched.st_size : -1;
    ev.duration = sinceMs(fetch_start);
    observe(ev);
  }

  if (a.unpack == "tar.gz") {
    if (Error e = extractTarGz(ctx, tmp.path(), appDir)) {
      return Error::Wrapf("stage: extract " + Quote(a.exec_path) + ": ", e);
    }
    // The download goes before the sync, so that its blocks, often still
    // unwritten, are dropped instead of written back with the members: the
    // syncfs then costs what the members cost (256 MiB archive: 1.1 s
    // added with the download still there).
    held.reset();
    tmp.Remove();
    if (Error e = syncFileSystem(appDir.empty() ? "." : appDir)) {
      return Error::Wrapf("stage: extract " + Quote(a.exec_path) + ": ", e);
    }
    if (observe) {
      observe(event(StageEvent::Kind::kUnpacked, a, appDir.empty() ? "." : appDir));
    }
  } else {
    if (Error e = installFile(tmp.path(), execAbs, a.role)) return e;
    if (observe) {
      StageEvent ev = event(StageEvent::Kind::kPlaced, a, execAbs);
      ev.mode = fileMode(a.role);
      observe(ev);
    }
  }
  struct stat st;
  if (::stat(execAbs.c_str(), &st) != 0) {
    return Error::Wrapf("stage: exec_path " + Quote(a.exec_path) + " missing after staging " + a.url + ": ",
                        SysError("stat", execAbs, errno));
  }
  // The directories above a placed file may be new; their entries are
  // durable before the marker promises the file (an archive's are, after
  // the syncfs).
  if (a.unpack != "tar.gz" && dirPath(execAbs) != cleanPath(appDir.empty() ? "." : appDir)) {
    if (Error e = syncDirs(dirPath(dirPath(execAbs)), appDir)) {
      return Error::Wrapf("stage: install " + Quote(execAbs) + ": ", e);
    }
  }
  // A marker that cannot be written or synced only costs a fetch on the
  // next start: the asset itself is durable by now.
  writeMarker(marker, appDir);
  return execAbs;
}

}  // namespace tavisk::stage
