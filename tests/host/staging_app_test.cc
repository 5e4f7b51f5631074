// Start-up with an install manifest, through the real binary: the staged
// backend answers, a second start makes no request, a new digest fetches
// again, and a staging failure ends start-up before the socket exists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/text.h"
#include "stage/fetch.h"
#include "stage/manifest.h"
#include "testutil/app_process.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"

namespace tavisk {
namespace {

using testkit::StageHttpServer;
using testkit::StageRoute;

std::string Backend(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = tavisk ] && [ \"$2\" = version ]; then echo '{\"version\":\"" +
         version + "\"}'; exit 0; fi\nexit 5\n";
}

std::string InstallJson(const std::string& url, const std::string& sha, const std::string& extra = "") {
  return R"({"schema":1,"command":"tavisk","assets":[{"role":"bin",)" + testkit::HostPlatformMembers() + R"(,"url":")" +
         url + R"(","sha256":")" + sha + R"(","exec_path":"bin/tavisk")" + extra + "}]}";
}

// The downloads' temporary files in `dir`.
std::vector<std::string> TempEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : testkit::ListDir(dir)) {
    if (name.rfind("lodray-asset-", 0) == 0) out.push_back(name);
  }
  return out;
}

class StagingAppTest : public testkit::StageTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testkit::StageTest::SetUp());
    testkit::WriteFile(app_ + "/manifest.json", R"({"app_version":"2.0.0"})");
  }

  std::vector<std::string> Env() {
    auto env = testkit::BaseEnv();
    env.push_back("TMPDIR=" + tmp_.path());
    env.push_back("no_proxy=127.0.0.1");
    return env;
  }

  // Starts the adapter; returns it once it listens (or has exited).
  std::unique_ptr<testkit::AppProcess> Start() {
    return std::make_unique<testkit::AppProcess>(
        std::vector<std::string>{"-socket", dir_.Join("s.sock"), "-manifest", app_ + "/manifest.json"}, Env());
  }

  std::string Version(testkit::AppProcess& app) {
    EXPECT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
    testkit::Client c(dir_.Join("s.sock"));
    ipc::Envelope req{.Type = "req", .ReqID = "v", .Method = "tavisk.version"};
    EXPECT_TRUE(c.Send(req).ok());
    auto reply = c.Receive();
    return reply.ok() ? reply->Type + " " + reply->Payload.text() : reply.error().message();
  }

  // Serves a single-file backend at /bin and an archive of lib/data.txt at
  // /lib.tgz; returns their bytes.
  void ServeBinAndArchive(std::string* bin, std::string* tgz) {
    testkit::TempDir src;
    ASSERT_EQ(::mkdir(src.Join("lib").c_str(), 0755), 0);
    ASSERT_TRUE(testkit::WriteFile(src.Join("lib/data.txt"), "data\n"));
    const auto archive = testkit::RunTool({"tar", "-czf", "-", "-C", src.path(), "lib"});
    ASSERT_TRUE(archive.has_value());
    *bin = Backend("1.0");
    *tgz = *archive;
    Serve("/bin", *bin);
    Serve("/lib.tgz", *tgz);
  }

  testkit::TempDir dir_;
};

TEST_F(StagingAppTest, StagedBackendAnswersAndLaterStartsReuseIt) {
  // Each start in turn: the backend version that the install manifest is
  // changed to name first (none: left as it is), the answer, and the
  // requests the server has seen by then.
  struct Case {
    const char* name;
    std::string publish;
    std::string want;
    int requests;
  } starts[] = {
      {"first start fetches", "1.0", R"(reply {"version":"1.0"})", 1},
      {"everything staged: no request at all", "", R"(reply {"version":"1.0"})", 1},
      {"a new digest fetches again", "2.0", R"(reply {"version":"2.0"})", 2},
  };
  const std::string v1Marker = app_ + "/.staged/" + stage::sha256Hex(Backend("1.0"));
  for (const Case& s : starts) {
    SCOPED_TRACE(s.name);
    if (!s.publish.empty()) {
      const std::string body = Backend(s.publish);
      Serve("/v" + s.publish, body);
      testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/v" + s.publish), stage::sha256Hex(body)));
    }
    {
      auto app = Start();
      EXPECT_EQ(Version(*app), s.want);
    }
    EXPECT_EQ(server_->RequestCount(), s.requests);
    // The first version's marker stays when a new digest is staged.
    EXPECT_TRUE(testkit::PathExists(v1Marker));
    struct stat st {};
    ASSERT_EQ(::stat((app_ + "/bin/tavisk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_TRUE(TempEntries(tmp_.path()).empty());
  }
}

TEST_F(StagingAppTest, InstallStepDiesWithTheAdapter) {
  // The install step writes its pid and sleeps; the adapter, killed in the
  // middle of staging, must not leave it running. SIGTERM keeps its
  // default effect until the adapter listens.
  const std::string bin =
      "#!/bin/sh\n"
      "if [ \"$1\" = install ]; then read -r p _ < /proc/self/stat; echo $p > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; exec "
      "sleep 60; fi\nexit 5\n";
  Serve("/bin", bin);
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string pid_file = dir_.Join("step.pid." + std::to_string(sig));
    testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(bin),
                                                           R"(,"args":["install",")" + pid_file + R"("])"));
    auto app = Start();
    const pid_t step = testkit::WaitPidFile(pid_file, std::chrono::seconds(30));
    ASSERT_GT(step, 0) << app->stderr_text();
    app->Signal(sig);
    ASSERT_NE(app->Wait(), -1);
    // A bound for correctness, not a timing: the kernel signals at once.
    const bool ended = testkit::WaitProcessEnded(step, std::chrono::seconds(10));
    if (!ended) ::kill(step, SIGKILL);
    EXPECT_TRUE(ended) << "the install step outlived the adapter";
  }
}

// An install step whose subprocess writes into the app root in a loop
// and records its pid (as the test sees it) first; with "setsid" the
// subprocess leaves the step's group. The step itself then waits.
std::string TreeStep(const std::string& setsid) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = tree ]; then\n  " +
         setsid +
         " sh -c 'read -r p _ < /proc/self/stat; echo $p > \"$1.tmp\"; mv \"$1.tmp\" \"$1\";"
         " while :; do echo x >> \"$2\"; sleep 0.05; done' sh \"$2\" \"$3\" </dev/null &\n"
         "  exec sleep 60\nfi\nexit 5\n";
}

TEST_F(StagingAppTest, NothingAStepStartedWritesAfterTheAdapterIsKilled) {
  // kill -9 leaves nobody to kill the step's group: the PID namespace
  // ends every process of the step with it, one that left the group too.
  for (const std::string setsid : {"", "setsid"}) {
    SCOPED_TRACE(setsid);
    const std::string bin = TreeStep(setsid);
    Serve("/bin-" + setsid, bin);
    const std::string pid_file = dir_.Join("writer.pid." + setsid), ticks = app_ + "/ticks." + setsid;
    testkit::WriteFile(app_ + "/install.json",
                       InstallJson(server_->URL("/bin-" + setsid), stage::sha256Hex(bin),
                                   R"(,"args":["tree",")" + pid_file + R"(",")" + ticks + R"("])"));
    auto app = Start();
    const pid_t writer = testkit::WaitPidFile(pid_file, std::chrono::seconds(30));
    ASSERT_GT(writer, 0) << app->stderr_text();
    app->Signal(SIGKILL);
    ASSERT_NE(app->Wait(), -1);
    if (app->stderr_text().find("without a PID namespace") != std::string::npos) {
      ::kill(writer, SIGKILL);
      GTEST_SKIP() << "no PID namespace here: " << app->stderr_text();
    }
    // A bound for correctness, not a timing: the kernel ends the namespace
    // at once.
    const bool ended = testkit::WaitProcessEnded(writer, std::chrono::seconds(10));
    if (!ended) ::kill(writer, SIGKILL);
    ASSERT_TRUE(ended) << "the step's subprocess outlived the adapter";
    // Ended, so the file can no longer grow: several of its periods later
    // it has not.
    const std::string seen = testkit::ReadFileOrEmpty(ticks);
    EXPECT_FALSE(seen.empty());
    ::usleep(300 * 1000);
    EXPECT_EQ(testkit::ReadFileOrEmpty(ticks), seen);
  }
}

TEST_F(StagingAppTest, SigtermDuringAStepDoesNotWaitForItsSubprocess) {
  // The step's subprocess holds the output pipe and would sleep for 30 s:
  // killed with the step's group, it ends before the adapter does, and
  // the adapter ends of the signal without waiting for the pipe.
  const std::string bin =
      "#!/bin/sh\n"
      "if [ \"$1\" = hold ]; then\n"
      "  sh -c 'read -r p _ < /proc/self/stat; echo $p > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30' sh \"$2\" &\n"
      "  wait\nfi\nexit 5\n";
  Serve("/bin", bin);
  const std::string pid_file = dir_.Join("holder.pid");
  testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(bin),
                                                         R"(,"args":["hold",")" + pid_file + R"("])"));
  auto app = Start();
  const pid_t holder = testkit::WaitPidFile(pid_file, std::chrono::seconds(30));
  ASSERT_GT(holder, 0) << app->stderr_text();
  app->Signal(SIGTERM);
  const int st = app->Wait(std::chrono::seconds(20));
  const bool ended = testkit::WaitProcessEnded(holder, std::chrono::seconds(10));
  if (!ended) ::kill(holder, SIGKILL);
  ASSERT_NE(st, -1) << "the adapter waited for the subprocess";
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st << app->stderr_text();
  EXPECT_TRUE(ended) << "the step's subprocess outlived the adapter";
}

TEST_F(StagingAppTest, VerboseLogsEachStagingStep) {
  // A single file with an install step, and an archive unpacked into the
  // app root; the order puts the archive first.
  std::string bin, tgz;
  ASSERT_NO_FATAL_FAILURE(ServeBinAndArchive(&bin, &tgz));
  const std::string bin_url = server_->URL("/bin");
  const std::string lib_url = server_->URL("/lib.tgz");
  testkit::WriteFile(app_ + "/install.json",
                     R"({"command":"tavisk","assets":[{)" + testkit::HostPlatformMembers() + R"(,"url":")" + bin_url +
                         R"(","sha256":")" + stage::sha256Hex(bin) +
                         R"(","exec_path":"bin/tavisk","args":["tavisk","version"],"order":2},)" + "{" +
                         testkit::HostPlatformMembers() + R"(,"url":")" + lib_url + R"(","sha256":")" +
                         stage::sha256Hex(tgz) + R"(","unpack":"tar.gz","exec_path":"lib/data.txt","order":1}]})");
  const std::string q_bin = Quote(bin_url);
  const std::string q_lib = Quote(lib_url);
  const std::string q_exec = Quote(app_ + "/bin/tavisk");
  auto env = Env();
  env.push_back("TAVISK_APP_VERBOSE=1");
  auto run = [&] {
    testkit::AppProcess app({"-socket", dir_.Join("s.sock"), "-manifest", app_ + "/manifest.json"}, env);
    EXPECT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
    app.Signal(SIGTERM);
    EXPECT_NE(app.Wait(), -1);
    return testkit::LogLines(app.stderr_text(), "tavisk-app: stage");
  };

  const std::vector<std::string> first = {
      "tavisk-app: stage fetched url=" + q_lib + " bytes=" + std::to_string(tgz.size()) + " sha256=ok duration=Nms",
      "tavisk-app: stage unpacked url=" + q_lib + " into=" + Quote(app_) + R"( exec_path="lib/data.txt")",
      "tavisk-app: stage fetched url=" + q_bin + " bytes=" + std::to_string(bin.size()) + " sha256=ok duration=Nms",
      "tavisk-app: stage placed url=" + q_bin + " path=" + q_exec + " mode=0755",
      "tavisk-app: stage install-step path=" + q_exec + R"( args=["tavisk" "version"] duration=Nms)",
  };
  EXPECT_EQ(run(), first);
  // Everything staged: no fetch, and the install step runs again.
  const std::vector<std::string> second = {
      "tavisk-app: stage already-staged url=" + q_lib + " path=" + Quote(app_ + "/lib/data.txt"),
      "tavisk-app: stage already-staged url=" + q_bin + " path=" + q_exec,
      "tavisk-app: stage install-step path=" + q_exec + R"( args=["tavisk" "version"] duration=Nms)",
  };
  EXPECT_EQ(run(), second);
  EXPECT_EQ(server_->RequestCount(), 2);

  // Off by default: the same start logs no stage line.
  env.pop_back();
  EXPECT_EQ(run(), std::vector<std::string>{});
}

TEST_F(StagingAppTest, StagingFailuresAreFatalBeforeTheSocketExists) {
  const std::string body = Backend("1.0");
  Serve("/ok", body);
  server_->Route("/missing", StageRoute{404, "no", {}, StageRoute::Mode::kNormal, 0});
  const std::string wrong(64, '0');
  // The same routes with credentials in the URL: the request sends them,
  // no line shows them.
  auto withUserInfo = [&](const std::string& userinfo, const std::string& path) {
    return "http://" + userinfo + "@" + server_->URL(path).substr(std::string("http://").size());
  };
  struct Case {
    std::string install_json;
    std::string want;                 // the fatal line's text after the date and time
    std::string request_header = "";  // a line the request's head holds
  } cases[] = {
      {"[]", "tavisk-app: install assets: stage: parse install.json: "},
      {R"({"assets":[{"os":"darwin","arch":"arm64"}]})",
       "tavisk-app: install assets: stage: no asset for " + std::string(stage::hostOS) + "/" +
           std::string(stage::hostArch) + "; available: darwin/arm64\n"},
      {InstallJson(server_->URL("/missing"), stage::sha256Hex(body)),
       "tavisk-app: install assets: stage: fetch " + server_->URL("/missing") + ": HTTP 404\n"},
      {InstallJson(server_->URL("/ok"), wrong),
       "tavisk-app: install assets: stage: sha256 mismatch for " + server_->URL("/ok") + ": want " + wrong + ", got " +
           stage::sha256Hex(body) + " (refusing to install tampered or wrong artifact)\n"},
      // Text from outside cannot drive the operator's terminal.
      {InstallJson("http://127.0.0.1:1/\\u001b]0;pwned\\u0007\\u001b[2J", stage::sha256Hex(body)),
       "tavisk-app: install assets: stage: request http://127.0.0.1:1/\\x1b]0;pwned\\x07\\x1b[2J: invalid control "
       "character in url\n"},
      // A newline in a URL cannot forge a dated line of its own.
      {InstallJson("http://127.0.0.1:1/x\\n2026/12/15 10:00:00 tavisk-app: listening on /run/fake.sock",
                   stage::sha256Hex(body)),
       "tavisk-app: install assets: stage: request http://127.0.0.1:1/x\\x0a2026/12/15 10:00:00 tavisk-app: listening "
       "on /run/fake.sock: invalid control character in url\n"},
      {InstallJson(withUserInfo("user:secret", "/missing"), stage::sha256Hex(body)),
       "tavisk-app: install assets: stage: fetch " + withUserInfo("user:***", "/missing") + ": HTTP 404\n",
       "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"},
      {InstallJson(withUserInfo("secret", "/ok"), wrong),
       "tavisk-app: install assets: stage: sha256 mismatch for " + withUserInfo("***", "/ok") + ": want " + wrong +
           ", got " + stage::sha256Hex(body) + " (refusing to install tampered or wrong artifact)\n",
       "Authorization: Basic c2VjcmV0Og==\r\n"},
      {InstallJson(server_->URL("/ok"), stage::sha256Hex(body), R"(,"args":["tavisk","fail"])"),
       "tavisk-app: install assets: stage: install step for \"bin/tavisk\" failed: " + app_ +
           "/bin/tavisk tavisk fail: exit status 5: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_json);
    testkit::WriteFile(app_ + "/install.json", c.install_json);
    auto app = Start();
    const int st = app->Wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    std::string err = app->stderr_text();
    // Where staging children get no PID namespace (not root), a line says
    // so before the step runs.
    if (const size_t note = err.find(" tavisk-app: staging children run without a PID namespace ");
        note != std::string::npos && note == 19) {
      err.erase(0, err.find('\n') + 1);
    }
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(err.size(), 20u);
    EXPECT_EQ(err.substr(20, c.want.size()), c.want) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
    if (!c.request_header.empty()) {
      EXPECT_NE(server_->LastRequestHead().find(c.request_header), std::string::npos) << server_->LastRequestHead();
    }
    EXPECT_EQ(err.find("listening on " + dir_.Join("s.sock")), std::string::npos);
    EXPECT_FALSE(testkit::PathExists(dir_.Join("s.sock")));
    EXPECT_TRUE(TempEntries(tmp_.path()).empty());
  }
}

// The assets of `install.json` for three assets in order: a single file at
// bin/tavisk, an archive with lib/data.txt, and one whose fetch fails.
std::string ThreeAssets(const std::string& bin_url, const std::string& bin_sha, const std::string& lib_url,
                        const std::string& lib_sha, const std::string& bad_url) {
  const std::string platform = testkit::HostPlatformMembers();
  return R"({"command":"tavisk","assets":[{)" + platform + R"(,"url":")" + bin_url + R"(","sha256":")" + bin_sha +
         R"(","exec_path":"bin/tavisk","order":1},{)" + platform + R"(,"url":")" + lib_url + R"(","sha256":")" +
         lib_sha + R"(","unpack":"tar.gz","exec_path":"lib/data.txt","order":2},{)" + platform + R"(,"url":")" +
         bad_url + R"(","sha256":")" + std::string(64, '0') + R"(","exec_path":"x","order":3}]})";
}

TEST_F(StagingAppTest, DataAndNamesAreSyncedBeforeTheMarker) {
  // A power cut must never leave a marker beside content that had not
  // reached the disk. strace records the order of the syncs, renames and
  // opens of the whole process tree; the third asset fails, so the adapter
  // ends by itself.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  std::string bin, tgz;
  ASSERT_NO_FATAL_FAILURE(ServeBinAndArchive(&bin, &tgz));
  server_->Route("/bad", StageRoute{404, "no", {}, StageRoute::Mode::kNormal, 0});
  const std::string bin_sha = stage::sha256Hex(bin);
  const std::string lib_sha = stage::sha256Hex(tgz);
  testkit::WriteFile(app_ + "/install.json", ThreeAssets(server_->URL("/bin"), bin_sha, server_->URL("/lib.tgz"),
                                                         lib_sha, server_->URL("/bad")));
  const std::string trace = dir_.Join("trace");
  testkit::AppProcess app({"/usr/bin/strace", "-f", "-qq", "-y", "-o", trace, "-e",
                           "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,openat,openat2,mkdir,mkdirat", "--"},
                          {"-socket", dir_.Join("s.sock"), "-manifest", app_ + "/manifest.json"}, Env());
  const int st = app.Wait();
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st << app.stderr_text();
  ASSERT_NE(app.stderr_text().find("HTTP 404"), std::string::npos) << app.stderr_text();

  // The first line that contains every one of `parts`, at or after `from`;
  // -1 when there is none.
  std::vector<std::string> lines;
  const std::string text = testkit::ReadFileOrEmpty(trace);
  for (size_t i = 0; i < text.size();) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  auto find = [&](std::vector<std::string> parts, long from = 0) -> long {
    for (size_t i = static_cast<size_t>(std::max(from, 0L)); i < lines.size(); ++i) {
      bool all = true;
      for (const std::string& p : parts) all = all && lines[i].find(p) != std::string::npos;
      if (all) return static_cast<long>(i);
    }
    return -1;
  };
  const std::string staged = app_ + "/.staged";
  // A marker is written beside its name and renamed into place.
  auto markerOpen = [&](const std::string& sha) {
    return find({"openat(", "<" + staged + ">, \"." + sha + ".", "O_CREAT"});
  };
  auto markerRename = [&](const std::string& sha) { return find({"rename", "<" + staged + ">, \"" + sha + "\""}); };
  const long tmp_sync = find({"fsync(", "/lodray-asset-"});
  const long rename = find({"rename", "/lodray-asset-", "<" + app_ + "/bin>, \"tavisk\""});
  const long dir_sync = find({"fsync(", "<" + app_ + "/bin>)"}, rename);
  const long mkdir_staged = find({"mkdir", "\".staged\""});
  const long marker1_open = markerOpen(bin_sha);
  const long marker1 = markerRename(bin_sha);
  const long syncfs = find({"syncfs("}, marker1);
  const long marker2_open = markerOpen(lib_sha);
  const long marker2 = markerRename(lib_sha);
  SCOPED_TRACE(testkit::ReadFileOrEmpty(trace));
  // The download's data, then its new name, then the marker.
  EXPECT_NE(tmp_sync, -1);
  EXPECT_LT(tmp_sync, rename);
  EXPECT_LT(rename, dir_sync);
  EXPECT_LT(dir_sync, marker1_open);
  // The marker's data before its name; then ".staged" that holds it, and
  // the app root that holds ".staged" (made for this marker).
  EXPECT_NE(mkdir_staged, -1);
  EXPECT_LT(mkdir_staged, marker1_open);
  EXPECT_NE(marker1_open, -1);
  const long marker1_sync = find({"fsync(", "<" + staged + "/." + bin_sha + "."}, marker1_open);
  EXPECT_NE(marker1_sync, -1);
  EXPECT_LT(marker1_sync, marker1);
  EXPECT_NE(find({"fsync(", "<" + staged + ">)"}, marker1), -1);
  EXPECT_NE(find({"fsync(", "<" + app_ + ">)"}, marker1), -1);
  // The archive: unpacked members reach the disk before its marker.
  EXPECT_NE(syncfs, -1);
  EXPECT_LT(syncfs, marker2_open);
  const long member = find({"openat(", app_ + "/lib/data.txt"}, marker1);
  EXPECT_NE(member, -1);
  EXPECT_LT(member, syncfs);
  const long marker2_sync = find({"fsync(", "<" + staged + "/." + lib_sha + "."}, marker2_open);
  EXPECT_NE(marker2_sync, -1);
  EXPECT_LT(marker2_sync, marker2);
  EXPECT_NE(find({"fsync(", "<" + app_ + ">)"}, marker2), -1);
}

// A backend whose install step "hold" writes its pid to <arg>.pid and waits
// for a line on the FIFO <arg>, once: with <arg>.done present it returns at
// once.
std::string HoldingBackend() {
  return "#!/bin/sh\n"
         "if [ \"$2\" = hold ]; then\n"
         "  [ -e \"$3.done\" ] && exit 0\n"
         "  read -r p _ < /proc/self/stat; echo $p > \"$3.tmp\" && mv \"$3.tmp\" \"$3.pid\"\n"
         "  read line < \"$3\"; touch \"$3.done\"; exit 0\n"
         "fi\n"
         "exit 5\n";
}

TEST_F(StagingAppTest, ASecondStartWaitsForTheFirstOneToStage) {
  // The first start holds the app root while its install step waits; the
  // second one says that it waits, and once the first is done it finds
  // everything staged instead of fetching and placing beside it.
  const std::string fifo = dir_.Join("step");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string bin = HoldingBackend();
  Serve("/bin", bin);
  testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(bin),
                                                         R"(,"args":["tavisk","hold",")" + fifo + R"("])"));
  auto env = Env();
  env.push_back("TAVISK_APP_VERBOSE=1");
  testkit::AppProcess first({"-socket", dir_.Join("a.sock"), "-manifest", app_ + "/manifest.json"}, env);
  ASSERT_TRUE(first.WaitForStderr("tavisk-app: stage placed")) << first.stderr_text();
  testkit::AppProcess second({"-socket", dir_.Join("b.sock"), "-manifest", app_ + "/manifest.json"}, Env());
  ASSERT_TRUE(second.WaitForStderr("tavisk-app: waiting for another start to finish staging " + Quote(app_)))
      << second.stderr_text();
  EXPECT_FALSE(testkit::PathExists(dir_.Join("b.sock")));

  // Release the first start's step (the FIFO keeps the line until it is read).
  UniqueFd release(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(release.valid());
  ASSERT_EQ(::write(release.get(), "go\n", 3), 3);
  EXPECT_TRUE(first.WaitForStderr("listening on")) << first.stderr_text();
  EXPECT_TRUE(second.WaitForStderr("listening on")) << second.stderr_text();
  EXPECT_EQ(server_->RequestCount(), 1);
  EXPECT_EQ(testkit::LogLines(second.stderr_text(), "tavisk-app: waiting").size(), 1u);
  EXPECT_EQ(first.stderr_text().find("waiting"), std::string::npos);
}

// Waits (up to 30 s, without sleeping) until a name that begins with
// `prefix` is created or moved into `dir`, watched from before `start` runs.
bool Appears(const std::string& dir, const std::string& prefix, const std::function<void()>& start) {
  UniqueFd in(::inotify_init1(IN_CLOEXEC));
  if (!in || ::inotify_add_watch(in.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
  start();
  pollfd p{in.get(), POLLIN, 0};
  alignas(inotify_event) char buf[4096];
  while (::poll(&p, 1, 30000) == 1) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name).rfind(prefix, 0) == 0) return true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

TEST_F(StagingAppTest, ASignalEndsAStartAtEachPointWhereStagingWaits) {
  // Each point: set it up, start the adapter and return once it waits
  // there, with the pid of the child it waits for (0: none; -1: it never
  // got there). The signal must end the start at once, of that signal,
  // with the child killed and reaped and the download removed.
  const std::string fifo = dir_.Join("step");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The step waits on the FIFO, whose writer end the test holds.
  UniqueFd writer(::open(fifo.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer.valid());
  const std::string step_bin = HoldingBackend();
  Serve("/bin", step_bin);
  server_->Route("/stall", StageRoute{200, "part", {}, StageRoute::Mode::kStallAfterHead, 1000});
  const std::string not_gzip = "an archive that tar never gets to read";
  Serve("/tgz", not_gzip);
  // A tar that waits: the first one staging runs (the listing) waits here.
  const std::string fake_bin = dir_.Join("fake-bin");
  ASSERT_EQ(::mkdir(fake_bin.c_str(), 0755), 0);
  const std::string tar_pid = dir_.Join("tar.pid");
  ASSERT_TRUE(testkit::WriteFile(fake_bin + "/tar",
                                 "#!/bin/sh\nread -r p _ < /proc/self/stat\necho $p > \"" + tar_pid +
                                     ".tmp\" && mv \"" + tar_pid + ".tmp\" \"" + tar_pid + "\"\nexec sleep 60\n",
                                 0755));
  UniqueFd holder;  // the lock of another start
  auto start = [&](std::vector<std::string> env, std::unique_ptr<testkit::AppProcess>* app) {
    *app = std::make_unique<testkit::AppProcess>(
        std::vector<std::string>{"-socket", dir_.Join("s.sock"), "-manifest", app_ + "/manifest.json"}, env);
  };
  struct Point {
    const char* name;
    std::function<pid_t(std::unique_ptr<testkit::AppProcess>*)> reach;
  } points[] = {
      {"lock wait",
       [&](std::unique_ptr<testkit::AppProcess>* app) -> pid_t {
         testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(step_bin)));
         holder.reset(::open(app_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         if (!holder || ::flock(holder.get(), LOCK_EX) != 0) return -1;
         start(Env(), app);
         return (*app)->WaitForStderr("waiting for another start") ? 0 : -1;
       }},
      {"fetch",
       [&](std::unique_ptr<testkit::AppProcess>* app) -> pid_t {
         testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/stall"), std::string(64, 'a')));
         return Appears(tmp_.path(), "lodray-asset-", [&] { start(Env(), app); }) ? 0 : -1;
       }},
      {"tar",
       [&](std::unique_ptr<testkit::AppProcess>* app) -> pid_t {
         testkit::WriteFile(app_ + "/install.json",
                            InstallJson(server_->URL("/tgz"), stage::sha256Hex(not_gzip), R"(,"unpack":"tar.gz")"));
         std::vector<std::string> env = Env();
         for (std::string& e : env) {
           if (e.rfind("PATH=", 0) == 0) e.insert(5, fake_bin + ":");
         }
         start(env, app);
         return testkit::WaitPidFile(tar_pid, std::chrono::seconds(30));
       }},
      {"install step",
       [&](std::unique_ptr<testkit::AppProcess>* app) -> pid_t {
         testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(step_bin),
                                                                R"(,"args":["tavisk","hold",")" + fifo + R"("])"));
         start(Env(), app);
         return testkit::WaitPidFile(fifo + ".pid", std::chrono::seconds(30));
       }},
  };
  for (const Point& p : points) {
    for (int sig : {SIGTERM, SIGINT}) {
      SCOPED_TRACE(std::string(p.name) + " " + ::strsignal(sig));
      std::unique_ptr<testkit::AppProcess> app;
      const pid_t child = p.reach(&app);
      ASSERT_NE(child, -1) << (app ? app->stderr_text() : "");
      app->Signal(sig);
      const int st = app->Wait();
      ASSERT_TRUE(WIFSIGNALED(st)) << st << app->stderr_text();
      EXPECT_EQ(WTERMSIG(st), sig);
      EXPECT_EQ(app->stderr_text().find("install assets"), std::string::npos) << app->stderr_text();
      EXPECT_FALSE(testkit::PathExists(dir_.Join("s.sock")));
      EXPECT_EQ(TempEntries(tmp_.path()), std::vector<std::string>{});
      if (child > 0) {
        // Reaped by the adapter: not even a zombie is left under that pid.
        EXPECT_EQ(::kill(child, 0), -1);
        EXPECT_EQ(errno, ESRCH);
      }
      holder.reset();
      ::unlink(tar_pid.c_str());
      ::unlink((fifo + ".pid").c_str());
    }
  }
}

TEST_F(StagingAppTest, PlantedFifosNeverHoldAStart) {
  // An archive can leave a FIFO wherever staging reads or writes. Each
  // start must go on, or fail, by itself.
  const std::string bin = Backend("1.0");
  Serve("/bin", bin);
  const std::string sha = stage::sha256Hex(bin);
  testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), sha));

  // At the marker of the asset being staged, and at the pinned manifest.
  ASSERT_EQ(::mkdir((app_ + "/.staged").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((app_ + "/.staged/" + sha).c_str(), 0644), 0);
  ASSERT_EQ(::unlink((app_ + "/manifest.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((app_ + "/manifest.json").c_str(), 0644), 0);
  {
    auto app = Start();
    ASSERT_TRUE(app->WaitForStderr("listening on")) << app->stderr_text();
    testkit::Client c(dir_.Join("s.sock"));
    ASSERT_TRUE(c.Send(ipc::Envelope{.Type = "req", .ReqID = "h", .Method = "tavisk.help"}).ok());
    auto reply = c.Receive();
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_NE(reply->Payload.text().find(R"("version":"unknown")"), std::string::npos);
    EXPECT_EQ(testkit::LogLines(app->stderr_text(), "tavisk-app: app version"),
              std::vector<std::string>{"tavisk-app: app version unknown: read " + app_ +
                                       "/manifest.json: not a regular file"});
  }
  struct stat st {};
  ASSERT_EQ(::lstat((app_ + "/.staged/" + sha).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the marker replaced the FIFO";

  // At the install manifest: a staging failure.
  ASSERT_EQ(::unlink((app_ + "/install.json").c_str()), 0);
  ASSERT_EQ(::mkfifo((app_ + "/install.json").c_str(), 0644), 0);
  auto app = Start();
  const int status = app->Wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << app->stderr_text();
  const std::string want =
      "tavisk-app: install assets: stage: read install.json: read " + app_ + "/install.json: not a regular file\n";
  ASSERT_GT(app->stderr_text().size(), 20u);
  EXPECT_EQ(app->stderr_text().substr(20), want);
}

TEST_F(StagingAppTest, AStartRemovesOnlyStaleUnlockedDownloadsOfItsUser) {
  // Left by downloads that were killed: old, unlocked and ours. A live
  // download of another adapter is locked; a fresh file may be a download
  // that has not yet taken its lock.
  const timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  struct Entry {
    std::string name;
    bool lock;
    bool stale;
    bool removed;
  } entries[] = {
      {"lodray-asset-killed", false, true, true},
      {"lodray-asset-live", true, true, false},
      {"lodray-asset-fresh", false, false, false},
      {"other-file", false, true, false},
  };
  std::vector<UniqueFd> locks;
  for (const Entry& e : entries) {
    const std::string path = tmp_.Join(e.name);
    testkit::WriteFile(path, "partial", 0600);
    if (e.stale) {
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
    }
    if (e.lock) {
      locks.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(locks.back().get(), LOCK_EX), 0);
    }
  }
  const std::string bin = Backend("1.0");
  Serve("/bin", bin);
  testkit::WriteFile(app_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(bin)));
  auto app = Start();
  EXPECT_EQ(Version(*app), R"(reply {"version":"1.0"})");
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ(testkit::PathExists(tmp_.Join(e.name)), !e.removed);
  }
}

}  // namespace
}  // namespace tavisk
