#include "stage/archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/fd.h"
#include "common/text.h"
#include "process/env.h"
#include "testutil/kit.h"
#include "testutil/tar_stream.h"

namespace tavisk::stage {
namespace {

using testkit::ListDir;
using testkit::ModeOf;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::TarMember;
using testkit::TempDir;
using testkit::WriteFile;

TarMember file(std::string name, unsigned mode = 0644, unsigned uid = 0) {
  TarMember m;
  m.name = std::move(name);
  m.mode = mode;
  m.uid = m.gid = uid;
  m.data = "data of " + m.name + "\n";
  return m;
}
TarMember dir(std::string name, unsigned mode = 0755, unsigned uid = 0) {
  TarMember m = file(std::move(name), mode, uid);
  m.type = '5';
  m.data.clear();
  return m;
}
TarMember special(std::string name, char type, std::string link = "") {
  TarMember m = file(std::move(name), 0666);
  m.type = type;
  m.link = std::move(link);
  m.data.clear();
  return m;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Unpacks the hand-built `members` with the real tar into a fresh app root
// of mode 0750 that holds a directory "keep" of mode 0770.
class MemberTableTest : public ::testing::Test {
 protected:
  Error unpack(const std::vector<TarMember>& members) {
    app_ = dir_.Join("app" + std::to_string(++runs_));
    EXPECT_EQ(::mkdir(app_.c_str(), 0750), 0);
    EXPECT_EQ(::mkdir((app_ + "/keep").c_str(), 0770), 0);
    EXPECT_EQ(::chmod((app_ + "/keep").c_str(), 0770), 0);
    const std::string archive = dir_.Join("a.tgz");
    std::optional<std::string> z = testkit::RunTool({"gzip", "-c"}, testkit::TarStream(members));
    EXPECT_TRUE(z.has_value() && WriteFile(archive, *z));
    Result<unpackedArchive> u = extractTarGz(Context::Background(), archive, app_);
    if (!u.ok()) return u.error();
    return u->Sync();
  }
  TempDir dir_;
  std::string app_;
  int runs_ = 0;
};

TEST_F(MemberTableTest, RefusedMembersLeaveNothingUnpacked) {
  const std::string digest(64, 'a');
  struct Case {
    std::vector<TarMember> members;
    std::string want;
  } cases[] = {
      {{file("ok"), special("l", '2', "/etc/passwd")}, "unsafe symlink \"l\" -> \"/etc/passwd\" in archive"},
      {{file("ok"), special("d/l", '2', "../../x")}, "unsafe symlink \"d/l\" -> \"../../x\" in archive"},
      {{file("ok"), special("d/l", '2', "x/../../..")}, "unsafe symlink \"d/l\" -> \"x/../../..\" in archive"},
      {{file("ok"), special("null", '3')}, "unsafe device \"null\" in archive"},
      {{file("ok"), special("disk", '4')}, "unsafe device \"disk\" in archive"},
      {{file("ok"), special("bin/fifo", '6')}, "unsafe fifo \"bin/fifo\" in archive"},
      {{file("ok"), file(".staged/" + digest)}, "unsafe marker path \".staged/" + digest + "\" in archive"},
      {{file("ok"), special(".staged", '2', "keep")}, "unsafe marker path \".staged\" in archive"},
      {{file("ok"), file("./install.json")}, "unsafe reserved path \"./install.json\" in archive"},
      {{file("ok"), special("manifest.json", '6')}, "unsafe reserved path \"manifest.json\" in archive"},
      {{special("d/l", '2', "."), file("d/l/x")}, "unsafe path \"d/l/x\" through link \"d/l\" in archive"},
      {{special("d/l", '2', ".."), special("h", '1', "d/l")}, "unsafe hard link \"h\" -> \"d/l\" in archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(unpack(c.members).message(), c.want);
    EXPECT_EQ(ListDir(app_), std::vector<std::string>{"keep"}) << "nothing may be unpacked";
    EXPECT_EQ(ListDir(app_ + "/keep"), std::vector<std::string>{});
  }
}

// What tar itself does with --no-same-owner, --no-same-permissions and
// --no-overwrite-dir as root, and the write bits that only the pass after
// it clears: under umask 0 tar would leave them. tar strips what climbs
// from a hard link's target (the listing shows the stripped target).
TEST_F(MemberTableTest, AsRootAcceptedMembersAreNeutralised) {
  if (::geteuid() != 0) GTEST_SKIP() << "owners and special bits are restored only for root";
  testkit::ScopedUmask mask(0);
  struct Case {
    std::string name;
    std::vector<TarMember> members;
    std::function<void(const std::string& app)> check;
  } cases[] = {
      {"setuid file of another owner",
       {dir("bin", 0755, 12345), file("bin/suid", 06755, 12345)},
       [](const std::string& app) {
         struct stat st = lstatOf(app + "/bin/suid");
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_gid, 0u);
         EXPECT_EQ(ReadFileOrEmpty(app + "/bin/suid"), "data of bin/suid\n");
       }},
      {"world-writable file and new sticky directory",
       {dir("tmp", 01777, 12345), file("tmp/w", 0666), file("gw", 0775)},
       [](const std::string& app) {
         struct stat st = lstatOf(app + "/tmp");
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(ModeOf(app + "/tmp/w"), 0644);
         EXPECT_EQ(ModeOf(app + "/gw"), 0755);
       }},
      {"the app root and a directory that exist keep their modes",
       {dir("./", 0777, 12345), dir("keep", 0777, 12345), file("keep/f", 0600)},
       [](const std::string& app) {
         struct stat st = lstatOf(app);
         EXPECT_EQ(st.st_mode & 07777, 0750u);
         EXPECT_EQ(st.st_uid, 0u);
         st = lstatOf(app + "/keep");
         EXPECT_EQ(st.st_mode & 07777, 0770u);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(ModeOf(app + "/keep/f"), 0600);
       }},
      {"hard link targets climb no higher than the root",
       {file("outside"), special("h", '1', "../outside"), special("h2", '1', "/outside")},
       [](const std::string& app) {
         EXPECT_EQ(lstatOf(app + "/h").st_ino, lstatOf(app + "/outside").st_ino);
         EXPECT_EQ(lstatOf(app + "/h2").st_ino, lstatOf(app + "/outside").st_ino);
       }},
      {"links that stay inside are kept as links",
       {file("lib/tool", 0777), special("bin/tool", '2', "../lib/tool"), special("h", '1', "lib/tool")},
       [](const std::string& app) {
         char buf[64] = {};
         EXPECT_EQ(::readlink((app + "/bin/tool").c_str(), buf, sizeof buf - 1), 11);
         EXPECT_STREQ(buf, "../lib/tool");
         EXPECT_EQ(lstatOf(app + "/h").st_ino, lstatOf(app + "/lib/tool").st_ino);
         EXPECT_EQ(ModeOf(app + "/lib/tool"), 0755) << "mended through either name";
         EXPECT_EQ(lstatOf(app + "/bin/tool").st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(unpack(c.members).ok());
    c.check(app_);
  }
}

// The background write-back pass fails as the kernel reports an error: once,
// to the descriptor that asked. tar -x waits, through a script on PATH,
// until that pass has run, so that it runs whatever tar's speed.
struct gatedSync {
  static inline std::string gate;
  static inline UniqueFd opened;
  static inline std::atomic<int> calls{0};
  static inline bool fail = false;
  static int sync(int fd) {
    if (calls++ == 0) {
      // O_RDWR opens a FIFO without a reader and keeps the byte in it until
      // the script reads it.
      opened = UniqueFd(::open(gate.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
      if (!opened || ::write(opened.get(), "x", 1) != 1) return -1;
      if (fail) {
        errno = EIO;
        return -1;
      }
    }
    return ::syncfs(fd);
  }
};

TEST(ArchiveWritebackTest, AFailedBackgroundPassFailsTheUnpacking) {
  TempDir dir;
  Result<std::string> realTar = LookPath("tar", PathEnv());
  ASSERT_TRUE(realTar.ok());
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  gatedSync::gate = dir.Join("gate");
  ASSERT_EQ(::mkfifo(gatedSync::gate.c_str(), 0600), 0);
  ASSERT_TRUE(WriteFile(dir.Join("bin/tar"),
                        "#!/bin/sh\ncase \"$1\" in -x*) head -c1 " + gatedSync::gate + " >/dev/null ;; esac\nexec " +
                            *realTar + " \"$@\"\n",
                        0755));
  testkit::ScopedEnv path("PATH", dir.Join("bin") + ":/usr/bin:/bin");
  const std::string archive = dir.Join("a.tgz");
  std::optional<std::string> z = testkit::RunTool({"gzip", "-c"}, testkit::TarStream({file("bin/tool", 0755)}));
  ASSERT_TRUE(z.has_value() && WriteFile(archive, *z));

  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing pass" : "passing pass");
    gatedSync::fail = fail;
    gatedSync::calls = 0;
    const std::string app = dir.Join(fail ? "failed" : "passed");
    Result<unpackedArchive> u = extractTarGz(Context::Background(), archive, app, &gatedSync::sync);
    gatedSync::opened = UniqueFd();
    EXPECT_EQ(gatedSync::calls, 1) << "a failed pass ends the passes; tar waited for the first";
    if (fail) {
      EXPECT_EQ(u.error().message(), SysError("syncfs", app, EIO).message());
    } else {
      ASSERT_TRUE(u.ok()) << u.error().message();
      EXPECT_TRUE(u->Sync().ok());
      EXPECT_EQ(ReadFileOrEmpty(app + "/bin/tool"), "data of bin/tool\n");
    }
  }
}

}  // namespace
}  // namespace tavisk::stage
