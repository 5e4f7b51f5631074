// Start-up with an install manifest, through the real binary: the staged
// backend answers, a second start makes no request, a new digest fetches
// again, and a staging failure ends start-up before the socket exists.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/text.h"
#include "stage/fetch.h"
#include "stage/manifest.h"
#include "testutil/app_process.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"

namespace tavisk {
namespace {

using testutil::StageHttpServer;
using testutil::StageRoute;

std::string Backend(const std::string& version) {
  return "#!/bin/sh\n"
         "if [ \"$1\" = tavisk ] && [ \"$2\" = version ]; then echo '{\"version\":\"" +
         version + "\"}'; exit 0; fi\nexit 5\n";
}

std::string InstallJson(const std::string& url, const std::string& sha, const std::string& extra = "") {
  return R"({"schema":1,"command":"tavisk","assets":[{"role":"bin",)" + testutil::HostPlatformMembers() +
         R"(,"url":")" + url + R"(","sha256":")" + sha + R"(","exec_path":"bin/tavisk")" + extra + "}]}";
}

std::vector<std::string> TempEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name).rfind("lodray-asset-", 0) == 0) out.push_back(e->d_name);
    }
    ::closedir(d);
  }
  return out;
}

class StagingAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = StageHttpServer::Start();
    ASSERT_NE(server_, nullptr);
    app_root_ = dir_.Join("app");
    tmp_ = dir_.Join("tmp");
    ASSERT_EQ(::mkdir(app_root_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp_.c_str(), 0755), 0);
    testing::WriteFile(app_root_ + "/manifest.json", R"({"app_version":"2.0.0"})");
  }

  std::vector<std::string> Env() {
    auto env = testing::BaseEnv();
    env.push_back("TMPDIR=" + tmp_);
    env.push_back("no_proxy=127.0.0.1");
    return env;
  }

  // Starts the adapter; returns it once it listens (or has exited).
  std::unique_ptr<testing::AppProcess> Start() {
    return std::make_unique<testing::AppProcess>(
        std::vector<std::string>{"-socket", dir_.Join("s.sock"), "-manifest", app_root_ + "/manifest.json"}, Env());
  }

  std::string Version(testing::AppProcess& app) {
    EXPECT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
    testing::Client c(dir_.Join("s.sock"));
    ipc::Envelope req{"req", "v", "tavisk.version", "", 0, "", ""};
    EXPECT_TRUE(c.Send(req).ok());
    auto reply = c.Receive();
    return reply.ok() ? reply->Type + " " + reply->Payload.text() : reply.error().message();
  }

  testing::TempDir dir_;
  std::unique_ptr<StageHttpServer> server_;
  std::string app_root_;
  std::string tmp_;
};

TEST_F(StagingAppTest, StagedBackendAnswersAndLaterStartsReuseIt) {
  const std::string v1 = Backend("1.0");
  server_->Route("/v1", StageRoute{200, v1, {}, StageRoute::Mode::kNormal, 0});
  testing::WriteFile(app_root_ + "/install.json", InstallJson(server_->URL("/v1"), stage::sha256Hex(v1)));
  {
    auto app = Start();
    EXPECT_EQ(Version(*app), R"(reply {"version":"1.0"})");
  }
  EXPECT_EQ(server_->RequestCount(), 1);
  EXPECT_TRUE(testing::PathExists(app_root_ + "/.staged/" + stage::sha256Hex(v1)));
  struct stat st {};
  ASSERT_EQ(::stat((app_root_ + "/bin/tavisk").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Everything staged: no request at all.
  {
    auto app = Start();
    EXPECT_EQ(Version(*app), R"(reply {"version":"1.0"})");
  }
  EXPECT_EQ(server_->RequestCount(), 1);

  // A new digest in the install manifest fetches again; the old marker stays.
  const std::string v2 = Backend("2.0");
  server_->Route("/v2", StageRoute{200, v2, {}, StageRoute::Mode::kNormal, 0});
  testing::WriteFile(app_root_ + "/install.json", InstallJson(server_->URL("/v2"), stage::sha256Hex(v2)));
  {
    auto app = Start();
    EXPECT_EQ(Version(*app), R"(reply {"version":"2.0"})");
  }
  EXPECT_EQ(server_->RequestCount(), 2);
  EXPECT_TRUE(testing::PathExists(app_root_ + "/.staged/" + stage::sha256Hex(v1)));
  EXPECT_TRUE(TempEntries(tmp_).empty());
}

TEST_F(StagingAppTest, InstallStepDiesWithTheAdapter) {
  // The install step writes its pid and sleeps; the adapter, killed in the
  // middle of staging, must not leave it running. SIGTERM keeps its
  // default effect until the adapter listens.
  const std::string bin =
      "#!/bin/sh\n"
      "if [ \"$1\" = install ]; then echo $$ > \"$2.tmp\"; mv \"$2.tmp\" \"$2\"; exec sleep 60; fi\nexit 5\n";
  server_->Route("/bin", StageRoute{200, bin, {}, StageRoute::Mode::kNormal, 0});
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    const std::string pid_file = dir_.Join("step.pid." + std::to_string(sig));
    testing::WriteFile(app_root_ + "/install.json", InstallJson(server_->URL("/bin"), stage::sha256Hex(bin),
                                                                R"(,"args":["install",")" + pid_file + R"("])"));
    auto app = Start();
    const pid_t step = testing::WaitPidFile(pid_file, std::chrono::seconds(30));
    ASSERT_GT(step, 0) << app->stderr_text();
    app->Signal(sig);
    ASSERT_NE(app->Wait(), -1);
    // A bound for correctness, not a timing: the kernel signals at once.
    const bool ended = testing::WaitProcessEnded(step, std::chrono::seconds(10));
    if (!ended) ::kill(step, SIGKILL);
    EXPECT_TRUE(ended) << "the install step outlived the adapter";
  }
}

TEST_F(StagingAppTest, VerboseLogsEachStagingStep) {
  // A single file with an install step, and an archive unpacked into the
  // app root; the order puts the archive first.
  testutil::StageTempDir src;
  ASSERT_EQ(::mkdir((src / "lib").c_str(), 0755), 0);
  ASSERT_TRUE(testutil::WriteFile(src / "lib/data.txt", "data\n"));
  const auto tgz = testutil::RunTool({"tar", "-czf", "-", "-C", src.path(), "lib"});
  ASSERT_TRUE(tgz.has_value());
  const std::string bin = Backend("1.0");
  server_->Route("/bin", StageRoute{200, bin, {}, StageRoute::Mode::kNormal, 0});
  server_->Route("/lib.tgz", StageRoute{200, *tgz, {}, StageRoute::Mode::kNormal, 0});
  const std::string bin_url = server_->URL("/bin");
  const std::string lib_url = server_->URL("/lib.tgz");
  testing::WriteFile(app_root_ + "/install.json",
                     R"({"command":"tavisk","assets":[{)" + testutil::HostPlatformMembers() + R"(,"url":")" + bin_url +
                         R"(","sha256":")" + stage::sha256Hex(bin) +
                         R"(","exec_path":"bin/tavisk","args":["tavisk","version"],"order":2},)" + "{" +
                         testutil::HostPlatformMembers() + R"(,"url":")" + lib_url + R"(","sha256":")" +
                         stage::sha256Hex(*tgz) + R"(","unpack":"tar.gz","exec_path":"lib/data.txt","order":1}]})");
  const std::string q_bin = Quote(bin_url);
  const std::string q_lib = Quote(lib_url);
  const std::string q_exec = Quote(app_root_ + "/bin/tavisk");
  auto env = Env();
  env.push_back("TAVISK_APP_VERBOSE=1");
  auto run = [&] {
    testing::AppProcess app({"-socket", dir_.Join("s.sock"), "-manifest", app_root_ + "/manifest.json"}, env);
    EXPECT_TRUE(app.WaitForStderr("listening on")) << app.stderr_text();
    app.Signal(SIGTERM);
    EXPECT_NE(app.Wait(), -1);
    return testing::LogLines(app.stderr_text(), "tavisk-app: stage");
  };

  const std::vector<std::string> first = {
      "tavisk-app: stage fetched url=" + q_lib + " bytes=" + std::to_string(tgz->size()) + " sha256=ok duration=Nms",
      "tavisk-app: stage unpacked url=" + q_lib + " into=" + Quote(app_root_) + R"( exec_path="lib/data.txt")",
      "tavisk-app: stage fetched url=" + q_bin + " bytes=" + std::to_string(bin.size()) + " sha256=ok duration=Nms",
      "tavisk-app: stage placed url=" + q_bin + " path=" + q_exec + " mode=0755",
      "tavisk-app: stage install-step path=" + q_exec + R"( args=["tavisk" "version"] duration=Nms)",
  };
  EXPECT_EQ(run(), first);
  // Everything staged: no fetch, and the install step runs again.
  const std::vector<std::string> second = {
      "tavisk-app: stage already-staged url=" + q_lib + " path=" + Quote(app_root_ + "/lib/data.txt"),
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
  server_->Route("/ok", StageRoute{200, body, {}, StageRoute::Mode::kNormal, 0});
  server_->Route("/missing", StageRoute{404, "no", {}, StageRoute::Mode::kNormal, 0});
  const std::string wrong(64, '0');
  struct Case {
    std::string install_json;
    std::string want;  // the fatal line's text after the date and time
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
      {InstallJson(server_->URL("/ok"), stage::sha256Hex(body), R"(,"args":["tavisk","fail"])"),
       "tavisk-app: install assets: stage: install step for \"bin/tavisk\" failed: " + app_root_ +
           "/bin/tavisk tavisk fail: exit status 5: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.install_json);
    testing::WriteFile(app_root_ + "/install.json", c.install_json);
    auto app = Start();
    const int st = app->Wait();
    ASSERT_TRUE(WIFEXITED(st)) << st;
    EXPECT_EQ(WEXITSTATUS(st), 1);
    const std::string& err = app->stderr_text();
    // "YYYY/MM/DD HH:MM:SS " then the message.
    ASSERT_GT(err.size(), 20u);
    EXPECT_EQ(err.substr(20, c.want.size()), c.want) << err;
    EXPECT_EQ(err.find("listening on"), std::string::npos);
    EXPECT_FALSE(testing::PathExists(dir_.Join("s.sock")));
    EXPECT_TRUE(TempEntries(tmp_).empty());
  }
}

}  // namespace
}  // namespace tavisk
