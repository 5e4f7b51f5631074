#include "stage/staging.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "common/sys.h"
#include "common/tempfile.h"
#include "common/text.h"
#include "common/wait.h"
#include "stage/archive.h"
#include "stage/beneath.h"
#include "stage/fetch.h"
#include "stage/files.h"
#include "stage/manifest.h"
#include "stage/paths.h"
#include "stage/step.h"
#include "stage/sweep.h"

namespace tavisk::stage {
namespace {

// A stale download is one left untouched this long.
constexpr std::chrono::seconds kStaleDownloadAge{60};
// flock cannot be polled: a waiting start retries this often, and at once
// when its context ends.
constexpr std::chrono::milliseconds kLockRetry{100};

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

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

// Downloads and verifies `a`. The temporary file goes on every way out of
// staging; after a rename its name is free again and may belong to someone
// else's fresh download, and TempFile removes only the file it holds. Its
// descriptor keeps the download's flock while the file is placed (tar may
// take minutes), so that no other start sweeps it away.
Result<TempFile> fetchAsset(const Context& ctx, const installAsset& a, const StageObserver& observe) {
  const auto start = observe ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  TempFile tmp = TRY(download(ctx, a.url, a.sha256));
  if (observe) {
    StageEvent ev = event(StageEvent::Kind::kFetched, a, "");
    struct stat fetched;
    ev.bytes = ::fstat(tmp.fd(), &fetched) == 0 ? fetched.st_size : -1;
    ev.duration = sinceMs(start);
    observe(ev);
  }
  return tmp;
}

// Unpacks the archive `tmp` into the app root, removes it and syncs the
// members.
Error unpackAsset(const Context& ctx, const std::string& appDir, const installAsset& a, TempFile* tmp,
                  const StageObserver& observe) {
  const std::string root = dirOrDot(appDir);
  Result<unpackedArchive> unpacked = extractTarGz(ctx, tmp->path(), appDir);
  if (!unpacked.ok()) return Error::Wrapf("stage: extract " + Quote(a.exec_path) + ": ", unpacked.error());
  // The download goes before the sync, so that its blocks, often still
  // unwritten, are dropped instead of written back with the members: the
  // syncfs then costs what the members cost (256 MiB archive: 1.1 s
  // added with the download still there).
  tmp->Remove();
  if (Error e = unpacked->Sync()) return Error::Wrapf("stage: extract " + Quote(a.exec_path) + ": ", e);
  if (observe) observe(event(StageEvent::Kind::kUnpacked, a, root));
  return Error();
}

// Moves the file `tmp` to `execAbs` with the mode of its role.
Error placeAsset(const Context& ctx, const std::string& appDir, const std::string& execAbs, const installAsset& a,
                 const TempFile& tmp, const StageObserver& observe) {
  RETURN_IF_ERROR(installFile(ctx, tmp.path(), appDir, a.exec_path, a.role));
  if (observe) {
    StageEvent ev = event(StageEvent::Kind::kPlaced, a, execAbs);
    ev.mode = fileMode(a.role);
    observe(ev);
  }
  return Error();
}

// The assets of the adapter's own platform in their staging order (stable
// by "order"), or the error that names the platforms the manifest offers.
Result<std::vector<installAsset>> hostAssets(const installSpec& spec) {
  std::vector<installAsset> host;
  for (const installAsset& a : spec.assets) {
    if (a.os == hostOS && a.arch == hostArch) host.push_back(a);
  }
  if (host.empty()) {
    return Error::New("stage: no asset for " + std::string(hostOS) + "/" + std::string(hostArch) +
                      "; available: " + availablePlatforms(spec.assets));
  }
  std::stable_sort(host.begin(), host.end(),
                   [](const installAsset& x, const installAsset& y) { return x.order < y.order; });
  return host;
}

// Runs the install step of the asset `a`, staged at `execAbs`.
Error installStepOf(const Context& ctx, const installAsset& a, const std::string& execAbs,
                    const StageObserver& observe) {
  const auto start = observe ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
  if (Error e = runInstallStep(ctx, execAbs, a.args)) {
    return Error::Wrapf("stage: install step for " + Quote(a.exec_path) + " failed: ", e);
  }
  if (observe) {
    StageEvent ev;
    ev.kind = StageEvent::Kind::kInstallStep;
    ev.url = a.url;
    ev.path = execAbs;
    ev.exec_path = a.exec_path;
    ev.args = a.args;
    ev.duration = sinceMs(start);
    observe(ev);
  }
  return Error();
}

}  // namespace

Result<UniqueFd> lockAppRoot(const Context& ctx, const std::string& appDir, const StageObserver& observe) {
  const std::string dir = dirOrDot(appDir);
  // flock on the directory itself leaves nothing behind in the app root.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    // Only an absent app root goes without the lock (its install manifest
    // is then absent too); EMFILE, ENOMEM or EACCES here would let two
    // starts place the same files at once.
    const int err = errno;
    if (err == ENOENT) return UniqueFd();
    return SysError("open", dir, err);
  }
  bool told = false;
  PollSet wait(ctx, 0);
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return SysError("flock", dir, err);
    if (!told && observe) {
      StageEvent ev;
      ev.kind = StageEvent::Kind::kWaiting;
      ev.path = dir;
      observe(ev);
    }
    told = true;
    // Wakes at the next retry, and at once when the context ends.
    wait.Clear();
    wait.WakeWithin(kLockRetry);
    RETURN_IF_ERROR(wait.Wait());
  }
}

Result<std::string> stageOne(const Context& ctx, const std::string& appDir, const installAsset& a,
                             const StageObserver& observe) {
  const std::string execAbs = joinPath({appDir, a.exec_path});
  const std::string marker = joinPath({appDir, ".staged", a.sha256});
  if (exists(marker) && exists(execAbs)) {
    if (observe) observe(event(StageEvent::Kind::kAlreadyStaged, a, execAbs));
    return execAbs;
  }
  TempFile tmp = TRY(fetchAsset(ctx, a, observe));
  const bool archive = a.unpack == "tar.gz";
  if (Error e =
          archive ? unpackAsset(ctx, appDir, a, &tmp, observe) : placeAsset(ctx, appDir, execAbs, a, tmp, observe)) {
    return e;
  }
  struct stat st;
  if (::stat(execAbs.c_str(), &st) != 0) {
    return Error::Wrapf("stage: exec_path " + Quote(a.exec_path) + " missing after staging " + RedactURLs(a.url) + ": ",
                        SysError("stat", execAbs, errno));
  }
  // The directories above a placed file may be new; their entries are
  // durable before the marker promises the file (an archive's are, after
  // the syncfs).
  if (!archive && dirPath(execAbs) != cleanPath(appDir)) {
    if (Error e = syncDirs(dirPath(dirPath(execAbs)), appDir)) {
      return Error::Wrapf("stage: install " + Quote(execAbs) + ": ", e);
    }
  }
  // A marker that cannot be written or synced only costs a fetch on the
  // next start: the asset itself is durable by now.
  (void)writeMarker(appDir, a.sha256);
  return execAbs;
}

}  // namespace tavisk::stage

namespace tavisk {

using stage::installAsset;

Result<std::string> StageAssets(const Context& ctx, const std::string& appDir, const stage::StageObserver& observe) {
  // One start stages an app root at a time: a second one waits for the
  // first and then finds its assets staged. The lock goes with the
  // descriptor, on every way out and when the process dies.
  Result<UniqueFd> lock = stage::lockAppRoot(ctx, appDir, observe);
  if (!lock.ok()) return Error::Wrapf("stage: lock app root: ", lock.error());
  const std::string path = stage::joinPath({appDir, "install.json"});
  // An archive may have put anything at this name: a FIFO or a device is
  // refused without waiting, and the size is bounded.
  Result<std::string> text = stage::readDataFile(path, stage::kManifestLimit);
  if (!text.ok()) {
    if (Is(text.error(), ErrNotExist)) return std::string();
    return Error::Wrapf("stage: read install.json: ", text.error());
  }
  // Downloads that an earlier start left when it was killed would fill
  // TMPDIR for good; live ones of other adapters are locked and stay.
  stage::sweepStaleDownloads(DefaultTempDir(), stage::kStaleDownloadAge);
  auto spec = stage::parseInstallSpec(*text);
  if (!spec.ok()) return Error::Wrapf("stage: parse install.json: ", spec.error());
  const auto host = TRY(stage::hostAssets(*spec));

  std::string cmdPath;
  for (const installAsset& a : host) {
    if (Error e = ctx.Err()) return Error::Wrapf("stage: ", e);
    const std::string execAbs = TRY(stage::stageOne(ctx, appDir, a, observe));
    if (stage::matchesCommand(a.exec_path, spec->command)) cmdPath = execAbs;
    if (!a.args.empty()) {
      RETURN_IF_ERROR(stage::installStepOf(ctx, a, execAbs, observe));
    }
  }
  return cmdPath;
}

std::string ResolveAppRoot(const std::string& manifestOption, const char* appEnv) {
  if (!manifestOption.empty()) return stage::dirPath(manifestOption);
  return appEnv != nullptr ? std::string(appEnv) : std::string();
}

}  // namespace tavisk
