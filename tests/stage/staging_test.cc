/*
 * Tests for resolving the app root, locking it, and staging the assets that an install.json
 * manifest lists, run against the fixture's loopback HTTP server (server_, app_, tmp_, Serve).
 * StageAssets takes the lock, reads the manifest under a size bound, and keeps the host platform's
 * assets. It stages them in order, runs each asset's install step, and returns the path of the
 * asset that names the command. stageOne fetches a single asset, checks its digest, places or
 * unpacks it at exec_path and leaves an empty marker in .staged named by the digest. That marker
 * lets later calls skip the fetch.
 */
#include "stage/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stage/fetch.h"
#include "stage/manifest.h"
#include "stage/step.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"
#include "testutil/tar_stream.h"

namespace tavisk::stage {
namespace {

using namespace std::chrono_literals;
using testkit::ListDir;
using testkit::ModeOf;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::RunTool;
using testkit::TempDir;
using testkit::WriteFile;

// A non-empty option yields the cleaned directory part of the manifest path: "manifest.json" gives
// "." and "dir/" gives "dir". Only an empty option falls back to the second argument, which is
// kept as it is, trailing slash included. A null or empty fallback gives "".
TEST(AppRootTest, ManifestOptionDecidesElseAPP) {
  struct Case {
    std::string option;
    const char* app;
    std::string want;
  } cases[] = {
      {"/srv/apps/x/manifest.json", "/elsewhere", "/srv/apps/x"},
      {"manifest.json", "/elsewhere", "."},
      {"rel//dir/./manifest.json", nullptr, "rel/dir"},
      {"dir/", nullptr, "dir"},
      {"/manifest.json", nullptr, "/"},
      {"", "/from/env/", "/from/env/"},
      {"", "", ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    EXPECT_EQ(ResolveAppRoot(c.option, c.app), c.want);
  }
}

// StageAssets against a loopback server.
class StageAssetsTest : public testkit::StageTest {
 protected:
  // Serves `body` at `path` and returns the asset's JSON object.
  std::string asset(const std::string& path, const std::string& body, const std::string& execPath,
                    const std::string& extra = "") {
    // extra is spliced in raw before the closing brace, so callers pass it with a leading comma,
    // as in ",\"order\":2".
    return "{" + testkit::HostPlatformMembers() + R"(,"url":")" + Serve(path, body) + R"(","sha256":")" +
           sha256Hex(body) + R"(","exec_path":")" + execPath + "\"" + extra + "}";
  }
  // Assets are joined with commas only between elements, so an empty list gives "assets":[].
  void writeManifest(const std::string& command, const std::vector<std::string>& assets) {
    std::string text = "{\"schema\":1,\"command\":\"" + command + "\",\"assets\":[";
    for (size_t i = 0; i < assets.size(); ++i) text += (i ? "," : "") + assets[i];
    text += "]}";
    ASSERT_TRUE(WriteFile(app_ + "/install.json", text));
  }
};

// A missing manifest is not an error: the result is the empty command path and nothing is created,
// not even the lock's files.
TEST_F(StageAssetsTest, WithoutManifestNothingHappens) {
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(ListDir(app_).empty());

  // An app root that does not exist is skipped before locking, so none of its parent directories
  // are created.
  got = StageAssets(Context::Background(), app_ + "/does/not/exist");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(PathExists(app_ + "/does"));

  // Only an absent app root goes without the lock.
  ASSERT_TRUE(WriteFile(app_ + "/plain", "x"));
  // A regular file as the root is not "absent": the lock's directory open fails with ENOTDIR and
  // staging stops.
  got = StageAssets(Context::Background(), app_ + "/plain");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: lock app root: open " + app_ + "/plain: not a directory");
}

TEST_F(StageAssetsTest, InstallManifestThatIsNotAPlainFileFailsAtOnce) {
  // What an archive may leave at the name: none of these may block the
  // start or be read without a bound.
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.Join("install.json"), R"({"assets":[]})"));
  const std::string path = app_ + "/install.json";
  const std::string prefix = "stage: read install.json: ";
  // Each case plants one object at the manifest name and removes it afterwards, so the next case
  // starts from an empty root.
  struct Case {
    const char* name;
    std::function<int()> plant;  // 0 on success
    std::string want;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(path.c_str(), 0644); }, prefix + "read " + path + ": not a regular file"},
      {"directory", [&] { return ::mkdir(path.c_str(), 0755); }, prefix + "read " + path + ": is a directory"},
      {"link to a device", [&] { return ::symlink("/dev/zero", path.c_str()); },
       prefix + "open " + path + ": a symbolic link leads outside the app root"},
      {"link out of the root", [&] { return ::symlink((outside.path() + "/install.json").c_str(), path.c_str()); },
       prefix + "open " + path + ": a symbolic link leads outside the app root"},
      {"relative link out of the root",
       [&] {
         // The link climbs one level out of the app root and names the other temporary directory
         // by its last path component. It resolves outside only when both directories share a
         // parent.
         return ::symlink(("../" + outside.path().substr(outside.path().rfind('/') + 1) + "/install.json").c_str(),
                          path.c_str());
       },
       prefix + "open " + path + ": a symbolic link leads outside the app root"},
      {"larger than the bound",
       [&] {
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
         // A file one byte over kManifestLimit, made with ftruncate so no data is written. It
         // returns -1 when the open fails, so the assertion prints errno.
         return fd ? ::ftruncate(fd.get(), static_cast<off_t>(kManifestLimit) + 1) : -1;
       },
       prefix + "read " + path + ": larger than " + std::to_string(kManifestLimit) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.plant(), 0) << std::strerror(errno);
    auto got = StageAssets(Context::Background(), app_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
    ASSERT_EQ(::remove(path.c_str()), 0);
  }
  // A link that stays in the app root is followed.
  ASSERT_EQ(::mkdir((app_ + "/conf").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(app_ + "/conf/install.json", "{}"));
  ASSERT_EQ(::symlink("conf/install.json", path.c_str()), 0);
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: no asset for ", 0), 0u) << got.error().message();
}

// lockAppRoot gives an invalid (empty) lock for an absent directory. Otherwise it holds an
// exclusive flock on an open of the directory until the lock is released.
TEST(LockAppRootTest, OpenFailuresAndEndsOfTheWait) {
  TempDir dir;
  // Absent: no lock, no error.
  auto lock = lockAppRoot(Context::Background(), dir.Join("absent"), {});
  ASSERT_TRUE(lock.ok()) << lock.error().message();
  EXPECT_FALSE(lock->valid());

  // Out of descriptors: an error, never a start without the lock.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  lock = lockAppRoot(Context::Background(), dir.path(), {});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(), "open " + dir.path() + ": too many open files");

  // Held by another open of the directory: the wait ends with the context,
  // by its deadline or by a cancel.
  UniqueFd holder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  CancelHandle deadline;
  int waits = 0;
  // The observer counts kWaiting events. One is expected per blocked wait, not one per retry.
  StageObserver count = [&](const StageEvent& ev) { waits += ev.kind == StageEvent::Kind::kWaiting; };
  lock = lockAppRoot(Context::WithTimeout(Context::Background(), 50ms, &deadline), dir.path(), count);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(Is(lock.error(), ErrDeadlineExceeded)) << lock.error().message();
  EXPECT_EQ(waits, 1);
  CancelHandle cancel;
  Context ctx = Context::WithCancel(Context::Background(), &cancel);
  // Cancelled before the call, so the wait ends at once with ErrCanceled rather than by any
  // deadline.
  cancel.Cancel();
  lock = lockAppRoot(ctx, dir.path(), {});
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(Is(lock.error(), ErrCanceled)) << lock.error().message();
  // Closing the holder releases its flock, and the next attempt gets a valid lock.
  holder.reset();
  lock = lockAppRoot(Context::Background(), dir.path(), {});
  ASSERT_TRUE(lock.ok() && lock->valid());
}

TEST_F(StageAssetsTest, ParseAndPlatformFailures) {
  // The host platform's name comes first in every platform failure. The list that follows is what
  // the manifest offers, or "none".
  const std::string noAsset =
      "stage: no asset for " + std::string(hostOS) + "/" + std::string(hostArch) + "; available: ";
  const std::string other(testkit::OtherArch());
  struct Case {
    std::string text;
    // A want ending in ": " is only a prefix, and the message must also carry the parser's detail
    // after it.
    std::string want;  // exact message, or a prefix ending in ": "
  } cases[] = {
      {"", "stage: parse install.json: "},
      {"[]", "stage: parse install.json: "},
      {R"({"assets":[{"order":"1"}]})", "stage: parse install.json: "},
      {"{}", noAsset + "none"},
      {"null", noAsset + "none"},
      {R"({"assets":[{"os":"windows","arch":"amd64"},{"os":"darwin","arch":"arm64"},)"
       R"({"os":"windows","arch":"amd64"},{"os":"Linux","arch":"AMD64"}]})",
       noAsset + "Linux/AMD64, darwin/arm64, windows/amd64"},
      {R"({"assets":[{"os":"linux ","arch":"amd64"}]})", noAsset + "linux /amd64"},
      // Linux on another processor: its binaries would not run here.
      {R"({"assets":[{"os":"linux","arch":")" + other + R"("}]})", noAsset + "linux/" + other},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(WriteFile(app_ + "/install.json", c.text));
    auto got = StageAssets(Context::Background(), app_);
    ASSERT_FALSE(got.ok());
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.error().message().rfind(c.want, 0), 0u) << got.error().message();
      EXPECT_GT(got.error().message().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
  // No case reached the network: every failure comes before any fetch.
  EXPECT_EQ(server_->RequestCount(), 0);
}

TEST_F(StageAssetsTest, StagingOrderAndLastCommandMatchWins) {
  // Staging order is c (-1), b (no order, so 0), d (0), then a (2). Equal orders keep manifest
  // order, so b precedes d. Both late/tool and mid/tool end in "tool", and the one staged last
  // wins. The darwin asset is filtered out before any request, so its unreachable URL is never
  // tried.
  writeManifest("tool", {
                            asset("/a", "a", "late/tool", R"(,"order":2)"),
                            asset("/b", "b", "mid/tool"),
                            asset("/c", "c", "early/x", R"(,"order":-1)"),
                            asset("/d", "d", "mid/y", R"(,"order":0)"),
                            R"({"os":"darwin","arch":"amd64","url":"http://127.0.0.1:1/never"})",
                        });
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(server_->Paths(), (std::vector<std::string>{"/c", "/b", "/d", "/a"}));
  EXPECT_EQ(*got, app_ + "/late/tool");
  EXPECT_EQ(ReadFileOrEmpty(app_ + "/early/x"), "c");

  // The whole exec_path can name the command too.
  writeManifest("mid/y", {asset("/d", "d", "mid/y"), asset("/b", "b", "mid/tool")});
  got = StageAssets(Context::Background(), app_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, app_ + "/mid/y");

  // No match: staged all the same, and no command path.
  writeManifest("other", {asset("/b", "b", "mid/tool")});
  got = StageAssets(Context::Background(), app_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  // Four fetches in all: the later manifests reuse bodies "d" and "b", whose digests already have
  // markers.
  EXPECT_EQ(server_->RequestCount(), 4) << "staged assets are not fetched again";
}

TEST_F(StageAssetsTest, InstallStepRunsOnEveryStart) {
  const std::string log = tmp_.path() + "-steplog";
  testkit::ScopedEnv env("STAGE_STEP_LOG", log);
  const std::string script = "#!/bin/sh\nprintf '%s;' \"$*\" >> \"$STAGE_STEP_LOG\"\n";
  // The args member makes the staged file an install step, run with those arguments after it is
  // placed.
  writeManifest("tool", {asset("/tool", script, "bin/tool", R"(,"args":["setup","--now"])")});
  // The second start finds the marker and skips the fetch but still runs the step, so the log
  // holds two runs and the server one request.
  for (int i = 0; i < 2; ++i) {
    auto got = StageAssets(Context::Background(), app_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, app_ + "/bin/tool");
  }
  EXPECT_EQ(ReadFileOrEmpty(log), "setup --now;setup --now;");
  EXPECT_EQ(server_->RequestCount(), 1);
  ::unlink(log.c_str());

  const std::string failing = "#!/bin/sh\necho \"  cannot set up  \"\nexit 3\n";
  // The failing step stops staging, so the order-5 asset after it is never requested.
  writeManifest("tool", {asset("/bad", failing, "bin/bad", R"(,"args":["go", ""])"),
                         asset("/never", "n", "bin/never", R"(,"order":5)")});
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "stage: install step for \"bin/bad\" failed: " + app_ + "/bin/bad go : exit status 3: cannot set up");
  EXPECT_EQ(server_->Paths().back(), "/bad");
}

TEST_F(StageAssetsTest, FailureStopsStagingAndKeepsEarlierAssets) {
  std::string first = asset("/one", "one", "bin/one");
  // A URL that answers 404, so staging stops at this asset. Its digest is never checked.
  std::string second = "{" + testkit::HostPlatformMembers() + R"(,"url":")" + server_->URL("/missing") +
                       R"(","sha256":"00","exec_path":"bin/two"})";
  std::string third = asset("/three", "three", "bin/three");
  writeManifest("one", {first, second, third});
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + server_->URL("/missing") + ": HTTP 404");
  // Assets staged before the failure stay in place with their markers, and the third asset is
  // never requested.
  EXPECT_EQ(ReadFileOrEmpty(app_ + "/bin/one"), "one");
  EXPECT_TRUE(PathExists(app_ + "/.staged/" + sha256Hex("one")));
  EXPECT_FALSE(PathExists(app_ + "/bin/three"));
  EXPECT_EQ(server_->Paths(), (std::vector<std::string>{"/one", "/missing"}));
}

TEST_F(StageAssetsTest, EmptyAppRootIsTheWorkingDirectory) {
  // Both assets are install steps that exit 0, so staging succeeds and the path of the one named
  // "tool" is returned.
  writeManifest("tool", {asset("/tool", "#!/bin/sh\nexit 0\n", "bin/tool", R"(,"args":["x"])"),
                         asset("/top", "#!/bin/sh\nexit 0\n", "top", R"(,"args":["y"])")});
  testkit::ScopedChdir cd(app_);
  // An empty root stages relative to the working directory, and the returned path has no prefix.
  auto got = StageAssets(Context::Background(), "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "bin/tool");
  EXPECT_EQ(ReadFileOrEmpty("bin/tool"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(PathExists(".staged/" + sha256Hex("#!/bin/sh\nexit 0\n")));
}

// stageOne against a loopback server.
class StageOneTest : public testkit::StageTest {
 protected:
  // Builds the asset directly: the body is served at path, and its digest is the one the fetch
  // must match.
  installAsset asset(const std::string& body, const std::string& execPath, const std::string& path = "/file") {
    installAsset a;
    a.url = Serve(path, body);
    a.sha256 = sha256Hex(body);
    a.exec_path = execPath;
    return a;
  }
  // The marker path stageOne writes: the digest under .staged in the app root.
  std::string marker(const installAsset& a) const { return app_ + "/.staged/" + a.sha256; }
};

TEST_F(StageOneTest, PlacesMarksAndSkipsWhenStaged) {
  // With umask 022 the executable lands as 0755 and the empty marker as 0644.
  testkit::ScopedUmask mask(022);
  // The leading "/" is joined under the app root, not taken as an absolute path.
  installAsset a = asset("v1 binary", "/bin/tool");  // a leading "/" stays under the root
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, app_ + "/bin/tool");
  EXPECT_EQ(ReadFileOrEmpty(*got), "v1 binary");
  EXPECT_EQ(ModeOf(*got), 0755);
  EXPECT_TRUE(PathExists(marker(a)));
  EXPECT_EQ(ReadFileOrEmpty(marker(a)), "");
  EXPECT_EQ(ModeOf(marker(a)), 0644);
  // The download's temporary file in tmp_ is gone after placing.
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
  EXPECT_EQ(server_->RequestCount(), 1);

  // Staged: no request, the file is left as it is, even when changed.
  ASSERT_TRUE(WriteFile(*got, "edited locally", 0700));
  got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ReadFileOrEmpty(*got), "edited locally");
  EXPECT_EQ(server_->RequestCount(), 1);

  // The file gone: fetched and marked again.
  ASSERT_EQ(::unlink(got->c_str()), 0);
  ASSERT_EQ(::unlink(marker(a).c_str()), 0);
  ASSERT_TRUE(WriteFile(marker(a), ""));
  got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ReadFileOrEmpty(*got), "v1 binary");
  EXPECT_EQ(server_->RequestCount(), 2);

  // A new digest: fetched again and replaced; the old marker stays.
  installAsset b = asset("v2 binary", "/bin/tool", "/v2");
  got = stageOne(Context::Background(), app_, b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ReadFileOrEmpty(*got), "v2 binary");
  EXPECT_EQ(server_->RequestCount(), 3);
  EXPECT_TRUE(PathExists(marker(a)));
  EXPECT_TRUE(PathExists(marker(b)));
}

TEST_F(StageOneTest, OnlyExactTarGzUnpacks) {
  TempDir src;
  ASSERT_TRUE(WriteFile(src.Join("tool"), "#!/bin/sh\n", 0700));
  auto tgz = RunTool({"tar", "-C", src.path(), "-czf", "-", "tool"});
  ASSERT_TRUE(tgz.has_value());
  // Only the exact lowercase "tar.gz" unpacks. Other values store the archive bytes as one file,
  // and role "data" makes it 0644.
  for (const std::string& unpack : {std::string("TAR.GZ"), std::string("zip"), std::string("tgz")}) {
    SCOPED_TRACE(unpack);
    installAsset a = asset(*tgz, "pkg-" + unpack);
    a.unpack = unpack;
    a.role = "data";
    auto got = stageOne(Context::Background(), app_, a);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(ReadFileOrEmpty(*got), *tgz);
    EXPECT_EQ(ModeOf(*got), 0644);
  }
  EXPECT_FALSE(PathExists(app_ + "/tool"));

  // Here the archive is unpacked into the root. exec_path names one of its members, which keeps
  // the mode it had in the archive (0700).
  installAsset a = asset(*tgz, "tool");
  a.unpack = "tar.gz";
  a.role = "data";  // no effect on members
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, app_ + "/tool");
  EXPECT_EQ(ModeOf(*got), 0700);
  EXPECT_TRUE(PathExists(marker(a)));
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
}

TEST_F(StageOneTest, ArchiveFailures) {
  TempDir src;
  ASSERT_TRUE(WriteFile(src.Join("other"), "o"));
  ASSERT_EQ(::mkdir(src.Join("d").c_str(), 0755), 0);
  auto good = RunTool({"tar", "-C", src.path(), "-czf", "-", "other"});
  // -P keeps the leading "../" in the member name, so the archive holds a path that climbs out.
  auto bad = RunTool({"tar", "-C", src.Join("d"), "-czPf", "-", "../other"});
  ASSERT_TRUE(good && bad);

  // The member list is checked before anything is extracted, so the root stays empty and the
  // download is removed.
  installAsset a = asset(*bad, "bin/tool", "/bad");
  a.unpack = "tar.gz";
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: extract \"bin/tool\": unsafe traversal path \"../other\" in archive");
  EXPECT_TRUE(ListDir(app_).empty());
  EXPECT_TRUE(ListDir(tmp_.path()).empty());

  // Unpacked, but exec_path is not among the members: they stay, no marker.
  a = asset(*good, "bin/tool", "/good");
  a.unpack = "tar.gz";
  got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: exec_path \"bin/tool\" missing after staging " + a.url + ": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(PathExists(app_ + "/other"));
  EXPECT_FALSE(PathExists(marker(a)));
  EXPECT_TRUE(ListDir(tmp_.path()).empty());

  // A fetch failure comes back unchanged.
  a.url = server_->URL("/absent");
  got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + a.url + ": HTTP 404");
}

TEST_F(StageOneTest, ListingBombIsBoundedAndReported) {
  // 40 members with 200,000-byte names: the listing (8 MB) passes the
  // name test, then tar -xzf fails on every member, printing each name in
  // its error. The message keeps the first 4 MiB of that and says so.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back(std::to_string(100 + i) + std::string(200000, 'n'));
  installAsset a = asset(testkit::Gzip(testkit::TarOfFiles(names)), "tool");
  a.unpack = "tar.gz";
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.error().message();
  const std::string prefix = "stage: extract \"tool\": tar -xzf: exit status 2: ";
  const std::string suffix = " [output truncated]";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg.substr(0, 200);
  ASSERT_GT(msg.size(), suffix.size());
  EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix);
  // At most the prefix, maxStepOutputBytes of output and the suffix.
  EXPECT_LE(msg.size(), prefix.size() + maxStepOutputBytes + suffix.size());
  EXPECT_GT(msg.size(), static_cast<size_t>(maxStepOutputBytes) / 2) << "the output is cut, not dropped";
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
}

TEST_F(StageOneTest, MarkerFailureIsIgnoredAndRefetchesNextTime) {
  // A regular file stands where the marker directory belongs, so the marker cannot be made.
  ASSERT_TRUE(WriteFile(app_ + "/.staged", "a file where the directory belongs"));
  installAsset a = asset("bytes", "tool");
  // Staging still succeeds, and with no marker the second call fetches again.
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(server_->RequestCount(), 2);
}

TEST_F(StageOneTest, CopyAcrossFileSystems) {
  if (!PathExists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("/dev/shm");
  ASSERT_FALSE(shm.path().empty());
  // TMPDIR on /dev/shm puts the download on another file system, so placing it must copy instead
  // of rename.
  testkit::ScopedEnv tmpdir("TMPDIR", shm.path());
  testkit::ScopedUmask mask(027);
  installAsset a = asset("crossing", "bin/tool");
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(*got), "crossing");
  EXPECT_EQ(ModeOf(*got), 0750) << "the copy creates the file with the mode less the umask";
  EXPECT_TRUE(ListDir(shm.path()).empty()) << "the temporary file is removed after the copy";
}

}  // namespace
}  // namespace tavisk::stage
