#include "stage/manifest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "stage/fetch.h"
#include "stage/staging.h"
#include "stage/step.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"

namespace tavisk::stage {
namespace {

using namespace std::chrono_literals;
using testkit::ListDir;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::StageHttpServer;
using testkit::StageRoute;
using testkit::TempDir;
using testkit::WriteFile;

TEST(InstallSpecTest, ReadingRules) {
  auto spec = parseInstallSpec(R"( {"Schema": 7, "APP": "a", "version": "1", "unknown": {"x": [1]},
      "command": "tavisk", "command": "tool",
      "Assets": [null, {"OS": "linux", "arch": "amd64", "url": "u", "SHA256": "s", "unpack": "tar.gz",
                        "Exec_Path": "bin/tool", "order": -3, "args": ["a", null, "b c"], "extra": true,
                        "role": null}]} )");
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->schema, 7);
  EXPECT_EQ(spec->app, "a");
  EXPECT_EQ(spec->version, "1");
  EXPECT_EQ(spec->command, "tool");
  ASSERT_EQ(spec->assets.size(), 2u);
  const installAsset& empty = spec->assets[0];
  EXPECT_TRUE(empty.os.empty() && empty.exec_path.empty() && empty.args.empty() && empty.order == 0);
  const installAsset& a = spec->assets[1];
  EXPECT_EQ(a.os, "linux");
  EXPECT_EQ(a.arch, "amd64");
  EXPECT_EQ(a.url, "u");
  EXPECT_EQ(a.sha256, "s");
  EXPECT_EQ(a.unpack, "tar.gz");
  EXPECT_EQ(a.exec_path, "bin/tool");
  EXPECT_EQ(a.order, -3);
  EXPECT_EQ(a.args, (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_EQ(a.role, "");

  // A null document is an empty manifest; a later null empties the list.
  spec = parseInstallSpec("null");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->assets.empty());
  spec = parseInstallSpec(R"({"assets": [{}], "assets": null})");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->assets.empty());
}

TEST(InstallSpecTest, WrongTypesFailTheWholeRead) {
  for (const char* text : {
           "",
           "   ",
           "[]",
           "\"x\"",
           "{} {}",
           "{\"command\": 1}",
           "{\"app\": [\"x\"]}",
           "{\"schema\": \"1\"}",
           "{\"schema\": 1.5}",
           "{\"schema\": 1e2}",
           "{\"schema\": 9223372036854775808}",
           "{\"assets\": {}}",
           "{\"assets\": [1]}",
           "{\"assets\": [[]]}",
           "{\"assets\": [{\"order\": \"1\"}]}",
           "{\"assets\": [{\"args\": \"a\"}]}",
           "{\"assets\": [{\"args\": [1]}]}",
           "{\"assets\": [{\"url\": true}]}",
           "{\"assets\": [{}, {\"os\": {}}]}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseInstallSpec(text).ok());
  }
}

TEST(InstallSpecTest, PlatformsAndCommandMatch) {
  auto mk = [](std::string os, std::string arch) {
    installAsset a;
    a.os = std::move(os);
    a.arch = std::move(arch);
    return a;
  };
  EXPECT_EQ(availablePlatforms({}), "none");
  EXPECT_EQ(availablePlatforms({mk("windows", "amd64"), mk("darwin", "arm64"), mk("windows", "amd64"),
                                mk("Linux", "amd64"), mk("", "")}),
            "/, Linux/amd64, darwin/arm64, windows/amd64");

  struct Case {
    std::string exec_path, command;
    bool want;
  } cases[] = {
      {"bin/tool", "tool", true},
      {"bin/tool/", "tool", true},
      {"bin/tool", "bin/tool", true},
      {"/bin/tool", "bin/tool", false},
      {"bin/tool", "Tool", false},
      {"tool", "tool", true},
      {"", ".", true},
      {"///", "/", true},
      {"a/./", ".", true},
      {"bin/tool", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec_path + " vs " + c.command);
    EXPECT_EQ(matchesCommand(c.exec_path, c.command), c.want);
  }
}

TEST(InstallStepTest, RunsWithWholeEnvironmentAndReportsFailures) {
  TempDir dir;
  const std::string log = dir.Join("log");
  testkit::ScopedEnv env("STAGE_STEP_LOG", log);
  ASSERT_TRUE(WriteFile(dir.Join("ok"), "#!/bin/sh\nprintf '%s|' \"$@\" >> \"$STAGE_STEP_LOG\"\necho noise\n", 0755));
  ASSERT_TRUE(runInstallStep(Context::Background(), dir.Join("ok"), {"a", "", "b c"}).ok());
  EXPECT_EQ(ReadFileOrEmpty(log), "a||b c|");

  ASSERT_TRUE(WriteFile(dir.Join("fail"), "#!/bin/sh\nread x; echo \"  out $x\"; echo ' err ' >&2; exit 3\n", 0755));
  Error e = runInstallStep(Context::Background(), dir.Join("fail"), {"x", "y"});
  // Standard input is the null device, so `read` sees nothing.
  EXPECT_EQ(e.message(), dir.Join("fail") + " x y: exit status 3: out \n err");

  e = runInstallStep(Context::Background(), dir.Join("absent"), {"x"});
  EXPECT_EQ(e.message().rfind(dir.Join("absent") + " x: ", 0), 0u) << e.message();

  ASSERT_TRUE(WriteFile(dir.Join("slow"), "#!/bin/sh\necho started\nexec sleep 30\n", 0755));
  e = runInstallStepWithin(Context::Background(), dir.Join("slow"), {"z"}, 300ms);
  EXPECT_EQ(e.message(), dir.Join("slow") + " z: signal: killed: context deadline exceeded: started");
  EXPECT_TRUE(Is(e, ErrDeadlineExceeded));
}

TEST(InstallStepTest, OutputInTheMessageIsCappedAndMarked) {
  TempDir dir;
  // 4 MiB and one byte more, then end of line and a failure.
  ASSERT_TRUE(WriteFile(dir.Join("loud"), "#!/bin/sh\nhead -c 4194305 /dev/zero | tr '\\0' x; echo; exit 1\n", 0755));
  ASSERT_TRUE(WriteFile(dir.Join("exact"), "#!/bin/sh\nhead -c 4194304 /dev/zero | tr '\\0' x; exit 1\n", 0755));
  const std::string cap(maxStepOutputBytes, 'x');
  Error e = runInstallStep(Context::Background(), dir.Join("loud"), {"a"});
  EXPECT_TRUE(e.message() == dir.Join("loud") + " a: exit status 1: " + cap + " [output truncated]")
      << e.message().substr(0, 200) << " ... " << e.message().size() << " bytes";
  e = runInstallStep(Context::Background(), dir.Join("exact"), {"a"});
  EXPECT_TRUE(e.message() == dir.Join("exact") + " a: exit status 1: " + cap)
      << e.message().substr(0, 200) << " ... " << e.message().size() << " bytes";
}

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
    return "{" + testkit::HostPlatformMembers() + R"(,"url":")" + Serve(path, body) + R"(","sha256":")" +
           sha256Hex(body) + R"(","exec_path":")" + execPath + "\"" + extra + "}";
  }
  void writeManifest(const std::string& command, const std::vector<std::string>& assets) {
    std::string text = "{\"schema\":1,\"command\":\"" + command + "\",\"assets\":[";
    for (size_t i = 0; i < assets.size(); ++i) text += (i ? "," : "") + assets[i];
    text += "]}";
    ASSERT_TRUE(WriteFile(app_ + "/install.json", text));
  }
};

TEST_F(StageAssetsTest, WithoutManifestNothingHappens) {
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(ListDir(app_).empty());

  got = StageAssets(Context::Background(), app_ + "/does/not/exist");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "");
  EXPECT_FALSE(PathExists(app_ + "/does"));

  // Only an absent app root goes without the lock.
  ASSERT_TRUE(WriteFile(app_ + "/plain", "x"));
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
         return ::symlink(("../" + outside.path().substr(outside.path().rfind('/') + 1) + "/install.json").c_str(),
                          path.c_str());
       },
       prefix + "open " + path + ": a symbolic link leads outside the app root"},
      {"larger than the bound",
       [&] {
         UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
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
  StageObserver count = [&](const StageEvent& ev) { waits += ev.kind == StageEvent::Kind::kWaiting; };
  lock = lockAppRoot(Context::WithTimeout(Context::Background(), 50ms, &deadline), dir.path(), count);
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(Is(lock.error(), ErrDeadlineExceeded)) << lock.error().message();
  EXPECT_EQ(waits, 1);
  CancelHandle cancel;
  Context ctx = Context::WithCancel(Context::Background(), &cancel);
  cancel.Cancel();
  lock = lockAppRoot(ctx, dir.path(), {});
  ASSERT_FALSE(lock.ok());
  EXPECT_TRUE(Is(lock.error(), ErrCanceled)) << lock.error().message();
  holder.reset();
  lock = lockAppRoot(Context::Background(), dir.path(), {});
  ASSERT_TRUE(lock.ok() && lock->valid());
}

TEST_F(StageAssetsTest, ParseAndPlatformFailures) {
  const std::string noAsset =
      "stage: no asset for " + std::string(hostOS) + "/" + std::string(hostArch) + "; available: ";
  const std::string other(testkit::OtherArch());
  struct Case {
    std::string text;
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
  EXPECT_EQ(server_->RequestCount(), 0);
}

TEST_F(StageAssetsTest, StagingOrderAndLastCommandMatchWins) {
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
  EXPECT_EQ(server_->RequestCount(), 4) << "staged assets are not fetched again";
}

TEST_F(StageAssetsTest, InstallStepRunsOnEveryStart) {
  const std::string log = tmp_.path() + "-steplog";
  testkit::ScopedEnv env("STAGE_STEP_LOG", log);
  const std::string script = "#!/bin/sh\nprintf '%s;' \"$*\" >> \"$STAGE_STEP_LOG\"\n";
  writeManifest("tool", {asset("/tool", script, "bin/tool", R"(,"args":["setup","--now"])")});
  for (int i = 0; i < 2; ++i) {
    auto got = StageAssets(Context::Background(), app_);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, app_ + "/bin/tool");
  }
  EXPECT_EQ(ReadFileOrEmpty(log), "setup --now;setup --now;");
  EXPECT_EQ(server_->RequestCount(), 1);
  ::unlink(log.c_str());

  const std::string failing = "#!/bin/sh\necho \"  cannot set up  \"\nexit 3\n";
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
  std::string second = "{" + testkit::HostPlatformMembers() + R"(,"url":")" + server_->URL("/missing") +
                       R"(","sha256":"00","exec_path":"bin/two"})";
  std::string third = asset("/three", "three", "bin/three");
  writeManifest("one", {first, second, third});
  auto got = StageAssets(Context::Background(), app_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + server_->URL("/missing") + ": HTTP 404");
  EXPECT_EQ(ReadFileOrEmpty(app_ + "/bin/one"), "one");
  EXPECT_TRUE(PathExists(app_ + "/.staged/" + sha256Hex("one")));
  EXPECT_FALSE(PathExists(app_ + "/bin/three"));
  EXPECT_EQ(server_->Paths(), (std::vector<std::string>{"/one", "/missing"}));
}

TEST_F(StageAssetsTest, EmptyAppRootIsTheWorkingDirectory) {
  writeManifest("tool", {asset("/tool", "#!/bin/sh\nexit 0\n", "bin/tool", R"(,"args":["x"])"),
                         asset("/top", "#!/bin/sh\nexit 0\n", "top", R"(,"args":["y"])")});
  testkit::ScopedChdir cd(app_);
  auto got = StageAssets(Context::Background(), "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "bin/tool");
  EXPECT_EQ(ReadFileOrEmpty("bin/tool"), "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(PathExists(".staged/" + sha256Hex("#!/bin/sh\nexit 0\n")));
}

}  // namespace
}  // namespace tavisk::stage
