// The adapter process under exhaustion: out of descriptors, out of
// threads at start-up, and peers that announce large frames and send
// almost nothing. Each runs the real binary.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "testutil/app_process.h"

namespace tavisk {
namespace {

using namespace std::chrono_literals;
using testkit::AppProcess;
using testkit::BaseEnv;
using testkit::Client;
using testkit::TempDir;

std::string HelpRequest(const std::string& id) {
  return testkit::FrameBytes("{\"type\":\"req\",\"req_id\":\"" + id + "\",\"method\":\"tavisk.help\"}");
}

// With 64 descriptors and 100 clients, about 40 wait in the listen queue.
// The accept loop must sleep rather than spin on a listener that stays
// readable (it used 100 % of a core), and a queued client is still
// answered once descriptors come free.
TEST(ExhaustionTest, OutOfDescriptorsBacksOffAndRecovers) {
  TempDir dir;
  const std::string sock = dir.Join("a.sock");
  AppProcess app({"/usr/bin/prlimit", "--nofile=64:64"}, {"--socket", sock}, BaseEnv());
  ASSERT_TRUE(app.WaitForStderr("tavisk-app: listening on")) << app.stderr_text();

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<Client>(sock));
    ASSERT_TRUE(held.back()->connected()) << i;
  }
  std::this_thread::sleep_for(500ms);
  const double cpu0 = app.CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const double cpu = app.CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(cpu / wall, 0.3) << cpu << " s of CPU in " << wall << " s while out of descriptors";

  // The last client waits in the listen queue; free the first 80.
  Client& queued = *held.back();
  ASSERT_TRUE(queued.SendRaw(HelpRequest("q")).ok());
  for (int i = 0; i < 80; ++i) held[static_cast<size_t>(i)]->Close();
  auto reply = queued.Receive(30s);
  ASSERT_TRUE(reply.ok()) << reply.error().message() << "\n" << app.stderr_text();
  EXPECT_EQ(reply->Type, "reply");
  EXPECT_EQ(reply->ReqID, "q");
}

// Without a thread for the signal watcher the start ends with the dated
// fatal line and status 1, not an abort. RLIMIT_NPROC does not bind root,
// so root runs the app as nobody, from a copy that nobody can reach
// wherever the clone lives.
TEST(ExhaustionTest, NoThreadAtStartUpIsAFatalLine) {
  TempDir dir;
  testkit::PublicAppCopy binary;
  ASSERT_FALSE(binary.path().empty());
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) wrapper = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  wrapper.insert(wrapper.end(), {"/usr/bin/prlimit", "--nproc=1:1"});
  AppProcess app(wrapper, {"--socket", dir.Join("a.sock")}, BaseEnv(), binary.path());
  const int status = app.Wait(30s);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status << ": " << app.stderr_text();
  EXPECT_EQ(WEXITSTATUS(status), 1) << app.stderr_text();
  EXPECT_TRUE(std::regex_match(app.stderr_text(),
                               std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} tavisk-app: signal watcher: "
                                          "pthread_create: resource temporarily unavailable\n")))
      << app.stderr_text();
  EXPECT_FALSE(testkit::PathExists(dir.Join("a.sock")));
}

// Peers that announce a full 1 MiB frame and send one byte of it: the
// adapter holds what they sent, not what they announced, keeps answering
// others, and gives the memory back when they go.
TEST(ExhaustionTest, HalfSentFramesHoldNoUnsentMemory) {
  constexpr int kPeers = 300;
  TempDir dir;
  const std::string sock = dir.Join("a.sock");
  AppProcess app({"--socket", sock}, BaseEnv());
  ASSERT_TRUE(app.WaitForStderr("tavisk-app: listening on")) << app.stderr_text();
  const long idle = app.RssKiB();

  std::vector<std::unique_ptr<Client>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Client>(sock));
    ASSERT_TRUE(peers.back()->connected());
    ASSERT_TRUE(peers.back()->SendRaw(std::string("\x00\x10\x00\x00{", 5)).ok());
  }
  // Every peer's header read and its body buffer made: a help call on a
  // fresh connection is answered after all of them were accepted.
  Client probe(sock);
  ASSERT_TRUE(probe.SendRaw(HelpRequest("h")).ok());
  auto reply = probe.Receive(30s);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->ReqID, "h");
  std::this_thread::sleep_for(500ms);
  const long held = app.RssKiB();
  // 300 MiB announced; what was sent is 300 pages.
  EXPECT_LT(held - idle, 100 * 1024) << "idle " << idle << " KiB, held " << held << " KiB";

  peers.clear();
  std::this_thread::sleep_for(3s);
  const long after = app.RssKiB();
  EXPECT_LT(after - idle, 64 * 1024) << "idle " << idle << " KiB, after " << after << " KiB";
}

}  // namespace
}  // namespace tavisk
