#include "stage/manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "common/fd.h"
#include "common/json.h"
#include "common/sys.h"
#include "common/tempfile.h"
#include "common/text.h"
#include "stage/fetch.h"
#include "stage/place.h"
#include "stage/step.h"

namespace tavisk::stage {
namespace {

Error decodeAsset(json::RawValue v, installAsset* a) {
  json::ObjectDecoder d;
  d.String("role", &a->role);
  d.String("os", &a->os);
  d.String("arch", &a->arch);
  d.String("url", &a->url);
  d.String("sha256", &a->sha256);
  d.String("unpack", &a->unpack);
  d.String("exec_path", &a->exec_path);
  d.Int64("order", &a->order);
  d.StringList("args", &a->args);
  return d.Decode(v);
}

Error decodeAssets(std::string_view raw, std::vector<installAsset>* out) {
  auto v = json::ParseOne(raw);
  if (!v.ok()) return v.error();
  out->clear();
  if (v->kind == json::Kind::kNull) return Error();
  if (v->kind != json::Kind::kArray) {
    return json::CannotRead(v->kind, "field \"assets\"");
  }
  return json::ForEachElement(v->bytes, [&](json::RawValue el) -> Error {
    installAsset a;
    if (el.kind != json::Kind::kNull && el.kind != json::Kind::kObject) {
      return json::CannotRead(el.kind, "an element of \"assets\"");
    }
    if (Error e = decodeAsset(el, &a)) return e;
    out->push_back(std::move(a));
    return Error();
  });
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p.remove_prefix(slash + 1);
  return std::string(p);
}

// A stale download is one left untouched this long.
constexpr std::chrono::seconds kStaleDownloadAge{60};
// flock cannot be polled: a waiting start retries this often, and at once
// when its context ends.
constexpr int kLockRetryMs = 100;

}  // namespace

Result<UniqueFd> lockAppRoot(const Context& ctx, const std::string& appDir, const StageObserver& observe) {
  const std::string dir = appDir.empty() ? "." : appDir;
  // flock on the directory itself leaves nothing behind in the app root.
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return UniqueFd();  // absent or not a directory: the read decides
  bool told = false;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return SysError("flock", dir, err);
    if (!told && observe) {
      StageEvent ev;
      ev.kind = StageEvent::Kind::kWaiting;
      ev.path = appDir;
      observe(ev);
    }
    told = true;
    std::vector<int> fds;
    ctx.PollFds(&fds);
    std::vector<pollfd> pfds;
    for (int f : fds) pfds.push_back(pollfd{f, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), kLockRetryMs) < 0 && errno != EINTR) {
      return SysError("poll", errno);
    }
    if (Error e = ctx.Err()) return e;
  }
}

Result<installSpec> parseInstallSpec(std::string_view text) {
  installSpec spec;
  std::string assetsRaw;
  json::ObjectDecoder d;
  d.Int64("schema", &spec.schema);
  d.String("app", &spec.app);
  d.String("version", &spec.version);
  d.String("command", &spec.command);
  // Taken raw so that a later duplicate, null included, replaces the list.
  d.Raw("assets", &assetsRaw);
  if (Error e = d.DecodeText(text)) return e;
  if (!assetsRaw.empty()) {
    if (Error e = decodeAssets(assetsRaw, &spec.assets)) return e;
  }
  return spec;
}

std::string availablePlatforms(const std::vector<installAsset>& assets) {
  std::vector<std::string> seen;
  for (const installAsset& a : assets) {
    std::string p = a.os + "/" + a.arch;
    if (std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(std::move(p));
  }
  if (seen.empty()) return "none";
  std::sort(seen.begin(), seen.end());
  std::string out;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (i > 0) out += ", ";
    out += seen[i];
  }
  return out;
}

bool matchesCommand(const std::string& execPath, const std::string& command) {
  return baseName(execPath) == command || execPath == command;
}

Error runInstallStepWithin(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args,
                           std::chrono::milliseconds deadline) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(execPath);
  argv.insert(argv.end(), args.begin(), args.end());
  std::string what = execPath + " ";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) what.push_back(' ');
    what += args[i];
  }
  // The staged file itself, never a search-path lookup: a bare relative
  // name (empty app root) is taken from the working directory.
  const std::string path = execPath.find('/') == std::string::npos ? "./" + execPath : execPath;
  return runStep(ctx, path, argv, deadline, what);
}

Error runInstallStep(const Context& ctx, const std::string& execPath, const std::vector<std::string>& args) {
  return runInstallStepWithin(ctx, execPath, args, installStepTimeout);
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
  Result<std::string> text = ReadFile(path);
  if (!text.ok()) {
    if (Is(text.error(), ErrNotExist)) return std::string();
    return Error::Wrapf("stage: read install.json: ", text.error());
  }
  // Downloads that an earlier start left when it was killed would fill
  // TMPDIR for good; live ones of other adapters are locked and stay.
  stage::sweepStaleDownloads(DefaultTempDir(), stage::kStaleDownloadAge);
  auto spec = stage::parseInstallSpec(*text);
  if (!spec.ok()) return Error::Wrapf("stage: parse install.json: ", spec.error());

  std::vector<installAsset> host;
  for (const installAsset& a : spec->assets) {
    if (a.os == stage::hostOS && a.arch == stage::hostArch) host.push_back(a);
  }
  if (host.empty()) {
    return Error::New("stage: no asset for " + std::string(stage::hostOS) + "/" + std::string(stage::hostArch) +
                      "; available: " + stage::availablePlatforms(spec->assets));
  }
  std::stable_sort(host.begin(), host.end(),
                   [](const installAsset& x, const installAsset& y) { return x.order < y.order; });

  std::string cmdPath;
  for (const installAsset& a : host) {
    if (Error e = ctx.Err()) return Error::Wrapf("stage: ", e);
    auto execAbs = stage::stageOne(ctx, appDir, a, observe);
    if (!execAbs.ok()) return execAbs.error();
    if (stage::matchesCommand(a.exec_path, spec->command)) cmdPath = *execAbs;
    if (!a.args.empty()) {
      const auto start = observe ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
      if (Error e = stage::runInstallStep(ctx, *execAbs, a.args)) {
        return Error::Wrapf("stage: install step for " + Quote(a.exec_path) + " failed: ", e);
      }
      if (observe) {
        stage::StageEvent ev;
        ev.kind = stage::StageEvent::Kind::kInstallStep;
        ev.url = a.url;
        ev.path = *execAbs;
        ev.exec_path = a.exec_path;
        ev.args = a.args;
        ev.duration = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        observe(ev);
      }
    }
  }
  return cmdPath;
}

std::string ResolveAppRoot(const std::string& manifestOption, const char* appEnv) {
  if (!manifestOption.empty()) return stage::dirPath(manifestOption);
  return appEnv != nullptr ? std::string(appEnv) : std::string();
}

}  // namespace tavisk
