/*
 * Tests the archive stage: the scan of `tar -tv` listings (listingCheck), the whole-archive check
 * assertSafeArchive, and extractTarGz, which refuses an unsafe archive before unpacking anything
 * and otherwise unpacks and neutralises modes and owners. Member builders feed testkit::TarStream,
 * which is gzipped with the real tool so that hand-made headers reach the real tar, while
 * ArchiveTest builds its archives with tar itself from a small source tree. Listing tests skip tar
 * and feed text lines straight to listingCheck via listingVerdict, Write then Finish. gatedSync is
 * passed to extractTarGz as its sync function, holding its state in static members that each run
 * resets.
 */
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
using testkit::RunTool;
using testkit::TarMember;
using testkit::TempDir;
using testkit::WriteFile;

// Regular-file member whose uid also becomes its gid, with data derived from the name so content
// checks can predict it, e.g. "bin/suid" holds "data of bin/suid\n".
TarMember file(std::string name, unsigned mode = 0644, unsigned uid = 0) {
  TarMember m;
  m.name = std::move(name);
  m.mode = mode;
  m.uid = m.gid = uid;
  m.data = "data of " + m.name + "\n";
  return m;
}
// Builds on file() and then drops the data, because a directory member ('5' in the tar type flag)
// carries no content.
TarMember dir(std::string name, unsigned mode = 0755, unsigned uid = 0) {
  TarMember m = file(std::move(name), mode, uid);
  m.type = '5';
  m.data.clear();
  return m;
}
// Member of any type flag ('1' hard link, '2' symlink, '3'/'4' devices, '6' FIFO) with no data;
// `link` is the target that link types need and others leave empty.
TarMember special(std::string name, char type, std::string link = "") {
  TarMember m = file(std::move(name), 0666);
  m.type = type;
  m.link = std::move(link);
  m.data.clear();
  return m;
}

// A failed lstat is recorded as a test failure but still returns a zeroed struct, so the calling
// check goes on and reports its own mismatches.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Unpacks the hand-built `members` with the real tar into a fresh app root
// of mode 0750 that holds a directory "keep" of mode 0770.
class MemberTableTest : public ::testing::Test {
 protected:
  // Each call makes a new root, app1, app2 and so on, so no case sees what an earlier one left
  // behind, while a.tgz is overwritten on each call.
  Error unpack(const std::vector<TarMember>& members) {
    app_ = dir_.Join("app" + std::to_string(++runs_));
    EXPECT_EQ(::mkdir(app_.c_str(), 0750), 0);
    EXPECT_EQ(::mkdir((app_ + "/keep").c_str(), 0770), 0);
    // mkdir's mode is cut by the umask, so chmod sets 0770 exactly, the mode the neutralising
    // tests expect to survive.
    EXPECT_EQ(::chmod((app_ + "/keep").c_str(), 0770), 0);
    const std::string archive = dir_.Join("a.tgz");
    std::optional<std::string> z = testkit::RunTool({"gzip", "-c"}, testkit::TarStream(members));
    EXPECT_TRUE(z.has_value() && WriteFile(archive, *z));
    // An error from extraction is returned as is; only after a successful extraction is Sync's
    // result the verdict.
    Result<unpackedArchive> u = extractTarGz(Context::Background(), archive, app_);
    if (!u.ok()) return u.error();
    return u->Sync();
  }
  TempDir dir_;
  std::string app_;
  int runs_ = 0;
};

// Every case pairs a refused member with an acceptable one or a link; the refusal must come before
// unpacking, so "ok" must not appear and the root holds only its empty "keep".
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
  // Skipped unless effective uid is 0, since only root's tar could restore the foreign uid 12345
  // and the set-id bits this test expects to be gone.
  if (::geteuid() != 0) GTEST_SKIP() << "owners and special bits are restored only for root";
  // The umask is 0 only inside this test, so any write or special bit left in place would show in
  // the modes below.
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
         // 06755 becomes 0755: the set-user-ID and set-group-ID bits are gone and uid and gid
         // 12345 become 0.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_gid, 0u);
         EXPECT_EQ(ReadFileOrEmpty(app + "/bin/suid"), "data of bin/suid\n");
       }},
      {"world-writable file and new sticky directory",
       {dir("tmp", 01777, 12345), file("tmp/w", 0666), file("gw", 0775)},
       [](const std::string& app) {
         struct stat st = lstatOf(app + "/tmp");
         // A new directory given 01777 ends at 0755, losing the sticky bit and the group and other
         // write bits, and owned by root.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(st.st_uid, 0u);
         // 0666 becomes 0644 and 0775 becomes 0755: only the group and other write bits are
         // cleared, read and execute stay.
         EXPECT_EQ(ModeOf(app + "/tmp/w"), 0644);
         EXPECT_EQ(ModeOf(app + "/gw"), 0755);
       }},
      {"the app root and a directory that exist keep their modes",
       {dir("./", 0777, 12345), dir("keep", 0777, 12345), file("keep/f", 0600)},
       [](const std::string& app) {
         // Members "./" and "keep" of mode 0777 name directories that already exist, so both keep
         // 0750 and 0770 and stay owned by root.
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
         // "../outside" and "/outside" are stripped to "outside", so both hard links share its
         // inode inside the root.
         EXPECT_EQ(lstatOf(app + "/h").st_ino, lstatOf(app + "/outside").st_ino);
         EXPECT_EQ(lstatOf(app + "/h2").st_ino, lstatOf(app + "/outside").st_ino);
       }},
      {"links that stay inside are kept as links",
       {file("lib/tool", 0777), special("bin/tool", '2', "../lib/tool"), special("h", '1', "lib/tool")},
       [](const std::string& app) {
         char buf[64] = {};
         // buf is zeroed and readlink gets one byte less, so the result stays terminated; 11 is
         // the length of "../lib/tool".
         EXPECT_EQ(::readlink((app + "/bin/tool").c_str(), buf, sizeof buf - 1), 11);
         EXPECT_STREQ(buf, "../lib/tool");
         EXPECT_EQ(lstatOf(app + "/h").st_ino, lstatOf(app + "/lib/tool").st_ino);
         // 0777 becomes 0755 although the hard link "h" also names the file, as the check on
         // either name finds the same inode.
         EXPECT_EQ(ModeOf(app + "/lib/tool"), 0755) << "mended through either name";
         EXPECT_EQ(lstatOf(app + "/bin/tool").st_mode & S_IFMT, static_cast<unsigned>(S_IFLNK));
       }},
  };
  // unpack gives each case its own root, so the checks see only that case's members.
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
  // FIFO path the wrapper tar reads one byte from before it unpacks.
  static inline std::string gate;
  // Kept open after the write so the byte stays in the FIFO until the script reads it; each run
  // closes it.
  static inline UniqueFd opened;
  // Counts sync calls; the first one (calls++ yields 0) releases the wrapper.
  static inline std::atomic<int> calls{0};
  // When set, the first call reports EIO instead of syncing, so the test sees how a failed pass is
  // reported.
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
    // Later calls, and the first when `fail` is false, sync the filesystem holding `fd` for real.
    return ::syncfs(fd);
  }
};

TEST(ArchiveWritebackTest, AFailedBackgroundPassFailsTheUnpacking) {
  TempDir dir;
  // The real tar is resolved before PATH is changed, so the wrapper can exec it by absolute path
  // instead of finding itself.
  Result<std::string> realTar = LookPath("tar", PathEnv());
  ASSERT_TRUE(realTar.ok());
  ASSERT_EQ(::mkdir(dir.Join("bin").c_str(), 0755), 0);
  gatedSync::gate = dir.Join("gate");
  ASSERT_EQ(::mkfifo(gatedSync::gate.c_str(), 0600), 0);
  // Only calls whose first argument starts with "-x" block on the gate; the listing call goes
  // straight to the real tar.
  ASSERT_TRUE(WriteFile(dir.Join("bin/tar"),
                        "#!/bin/sh\ncase \"$1\" in -x*) head -c1 " + gatedSync::gate + " >/dev/null ;; esac\nexec " +
                            *realTar + " \"$@\"\n",
                        0755));
  // The wrapper's directory comes first on PATH, so extractTarGz runs the wrapper as "tar".
  testkit::ScopedEnv path("PATH", dir.Join("bin") + ":/usr/bin:/bin");
  const std::string archive = dir.Join("a.tgz");
  std::optional<std::string> z = testkit::RunTool({"gzip", "-c"}, testkit::TarStream({file("bin/tool", 0755)}));
  ASSERT_TRUE(z.has_value() && WriteFile(archive, *z));

  // Runs both outcomes against the same archive, each unpacking into its own directory.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing pass" : "passing pass");
    gatedSync::fail = fail;
    gatedSync::calls = 0;
    const std::string app = dir.Join(fail ? "failed" : "passed");
    Result<unpackedArchive> u = extractTarGz(Context::Background(), archive, app, &gatedSync::sync);
    // Closing the FIFO between runs makes the next first call open it anew.
    gatedSync::opened = UniqueFd();
    EXPECT_EQ(gatedSync::calls, 1) << "a failed pass ends the passes; tar waited for the first";
    if (fail) {
      // The EIO from the first call comes back as the unpacking's error, naming syncfs and the
      // target directory.
      EXPECT_EQ(u.error().message(), SysError("syncfs", app, EIO).message());
    } else {
      ASSERT_TRUE(u.ok()) << u.error().message();
      EXPECT_TRUE(u->Sync().ok());
      EXPECT_EQ(ReadFileOrEmpty(app + "/bin/tool"), "data of bin/tool\n");
    }
  }
}

// The verdict of the member test on a whole listing, written at once as a
// short listing arrives from tar's pipe.
Error listingVerdict(std::string_view listing) {
  // The whole listing goes in one Write, so this tests the scan of complete text; chunking is not
  // exercised.
  listingCheck check;
  check.Write(listing);
  return check.Finish();
}

// One line of `tar -tv --numeric-owner --quoting-style=c`: `mode` in ls
// form, then `rest`, the quoted name and a link's target.
std::string ls(std::string_view mode, std::string_view rest) {
  // Fixed link count, owner 1000/1000, size 12 and time, so only the mode field and the quoted
  // name part vary between cases.
  return std::string(mode) + " 1000/1000      12 2026-12-18 04:07 " + std::string(rest) + "\n";
}
// A regular file's line, its name quoted as given.
std::string lsFile(std::string_view name) { return ls("-rw-r--r--", "\"" + std::string(name) + "\""); }

// Blank lines and an empty listing pass, "\r\n" endings and a last line without a newline are
// read, ".." counts only as a whole path element ("a..b" passes), and with several unsafe names
// only the first is reported.
TEST(ArchiveNamesTest, ListingScan) {
  struct Case {
    std::string listing;
    std::string want;  // empty: passes
  } cases[] = {
      {ls("drwxr-xr-x", "\"bin/\"") + lsFile("bin/tool") + lsFile("./lib/x") + lsFile("a..b/c..") + lsFile("..a/b"),
       ""},
      {"", ""},
      {"\n\n   \n", ""},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"ok\"\r\n" + lsFile("also/ok"), ""},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"last/without/newline\"", ""},
      {lsFile("../escape"), "unsafe traversal path \"../escape\" in archive"},
      {lsFile("a/../b"), "unsafe traversal path \"a/../b\" in archive"},
      {lsFile("a/.."), "unsafe traversal path \"a/..\" in archive"},
      {ls("drwxr-xr-x", "\"../\""), "unsafe traversal path \"../\" in archive"},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"a/b/..\"\r\n", "unsafe traversal path \"a/b/..\" in archive"},
      {lsFile("/etc/passwd"), "unsafe absolute path \"/etc/passwd\" in archive"},
      {lsFile("/../x"), "unsafe absolute path \"/../x\" in archive"},
      {lsFile("ok") + lsFile("../first") + lsFile("/second"), "unsafe traversal path \"../first\" in archive"},
      // C quoting: the name is decoded before it is tested.
      {lsFile("x\\\"y") + lsFile("..\\057q\\\""), "unsafe traversal path \"../q\\\"\" in archive"},
      {lsFile("\\n/\\t\\\\ a -> b"), ""},
      {lsFile("x\\q"), "tar listing: unreadable line \"-rw-r--r-- 1000/1000      12 2026-12-18 04:07 \\\"x\\\\q\\\"\""},
      {"bin/tool\n", "tar listing: unreadable line \"bin/tool\""},
      {lsFile("\"unterminated"),
       "tar listing: unreadable line \"-rw-r--r-- 1000/1000      12 2026-12-18 04:07 \\\"\\\"unterminated\\\"\""},
  };
  // An empty `want` matches an Error whose message is empty, which is how a passing verdict shows
  // here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    Error e = listingVerdict(c.listing);
    EXPECT_EQ(e.message(), c.want);
  }
}

// A refused or kept member by its kind, as the listing shows it.
TEST(ArchiveNamesTest, MemberKinds) {
  // Each listing is fed whole; the type letter that opens the mode field chooses the check applied
  // to its line.
  struct Case {
    std::string listing;
    std::string want;  // empty: passes
  } cases[] = {
      {ls("lrwxrwxrwx", "\"lib/libx.so\" -> \"libx.so.1\"") + ls("lrwxrwxrwx", "\"bin/x\" -> \"../lib/./x\"") +
           ls("lrwxrwxrwx", "\"a/b/c\" -> \"../../d\"") + ls("hrw-r--r--", "\"bin/y\" link to \"lib/x\"") +
           ls("lrwxrwxrwx", "\"dot\" -> \".\""),
       ""},
      {ls("lrwxrwxrwx", "\"l\" -> \"/etc/passwd\""), "unsafe symlink \"l\" -> \"/etc/passwd\" in archive"},
      {ls("lrwxrwxrwx", "\"l\" -> \"..\""), "unsafe symlink \"l\" -> \"..\" in archive"},
      {ls("lrwxrwxrwx", "\"a/b/l\" -> \"../../../x\""), "unsafe symlink \"a/b/l\" -> \"../../../x\" in archive"},
      // ".." after an element that may itself be a link.
      {ls("lrwxrwxrwx", "\"l\" -> \"a/../b\""), "unsafe symlink \"l\" -> \"a/../b\" in archive"},
      {ls("lrwxrwxrwx", "\"./\" -> \"x\""), "unsafe symlink \"./\" -> \"x\" in archive"},
      // A symlink's quoted target may hold " -> " itself.
      {ls("lrwxrwxrwx", "\"a -> b\" -> \"/x -> y\""), "unsafe symlink \"a -> b\" -> \"/x -> y\" in archive"},
      // A hard link's target is named from the root, not its directory.
      {ls("hrw-r--r--", "\"a/b/h\" link to \"../x\""), "unsafe hard link \"a/b/h\" -> \"../x\" in archive"},
      {ls("hrw-r--r--", "\"h\" link to \"/etc/shadow\""), "unsafe hard link \"h\" -> \"/etc/shadow\" in archive"},
      {ls("lrwxrwxrwx", "\"d/l\" -> \"..\"") + lsFile("d/l/x"),
       "unsafe path \"d/l/x\" through link \"d/l\" in archive"},
      // "h" would be a link to ".." read from the root.
      {ls("lrwxrwxrwx", "\"d/l\" -> \"..\"") + ls("hrwxrwxrwx", "\"h\" link to \"./d/l\""),
       "unsafe hard link \"h\" -> \"./d/l\" in archive"},
      {ls("lrwxrwxrwx", "\"d\" -> \"e\"") + ls("hrw-r--r--", "\"h\" link to \"d/f\""),
       "unsafe hard link \"h\" -> \"d/f\" in archive"},
      {ls("lrwxrwxrwx", "\"./d\" -> \"e\"") + ls("lrwxrwxrwx", "\"d//y\" -> \"z\""),
       "unsafe path \"d//y\" through link \"d\" in archive"},
      {lsFile("d/x") + ls("lrwxrwxrwx", "\"d/x/\" -> \".\"") + lsFile("d/xy"), ""},
      {ls("crw-rw-rw-", "\"dev/null\""), "unsafe device \"dev/null\" in archive"},
      {ls("brw-rw----", "\"sda\""), "unsafe device \"sda\" in archive"},
      {ls("prw-r--r--", "\"install.fifo\""), "unsafe fifo \"install.fifo\" in archive"},
      {ls("srwxr-xr-x", "\"sock\""), "unsafe socket \"sock\" in archive"},
      {ls("V---------", "\"label\"--Volume Header--"), "unsafe member type \"V\" of \"label\" in archive"},
      {lsFile(".staged/0123abcd"), "unsafe marker path \".staged/0123abcd\" in archive"},
      {ls("drwxr-xr-x", "\"./.staged/\""), "unsafe marker path \"./.staged/\" in archive"},
      {ls("lrwxrwxrwx", "\".staged\" -> \"x\""), "unsafe marker path \".staged\" in archive"},
      {lsFile(".stagedx") + lsFile("x/.staged/y") + lsFile("x/install.json"), ""},
      {lsFile("./install.json"), "unsafe reserved path \"./install.json\" in archive"},
      {ls("lrwxrwxrwx", "\"manifest.json\" -> \"x\""), "unsafe reserved path \"manifest.json\" in archive"},
      {ls("lrwxrwxrwx", "\"l\" -> \"x\"") + ls("lrwxrwxrwx", "\"l\""), "tar listing: unreadable line..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    const std::string got = listingVerdict(c.listing).message();
    // A `want` ending in "..." is a prefix: rfind at position 0 returns 0 only when `got` starts
    // with it.
    if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Only entries with a group or other write bit are kept: "ro" (0644), the symlink and the hard
// link are not, "./gw" and "d//ow" come back as "gw" and "d/ow", directories get a trailing "/",
// and "./" stays as given.
TEST(ArchiveNamesTest, WritableMembersAreKeptForMending) {
  listingCheck check;
  check.Write(ls("drwxrwxrwx", "\"./\"") + lsFile("ro") + ls("-rw-rw-r--", "\"./gw\"") + ls("-rw-r--rw-", "\"d//ow\"") +
              ls("lrwxrwxrwx", "\"l\" -> \"ro\"") + ls("hrw-rw-rw-", "\"h\" link to \"ro\"") +
              ls("drwxr-xrwt", "\"t/\""));
  ASSERT_TRUE(check.Finish().ok());
  std::vector<std::string> got;
  for (const listingCheck::writableMember& m : check.writable()) got.push_back(m.name + (m.dir ? "/" : ""));
  EXPECT_EQ(got, (std::vector<std::string>{"./", "gw", "d/ow", "t/"}));
}

TEST(ArchiveNamesTest, KeptNamesAreBounded) {
  // Each link is kept with its entry's cost: 170,000 short ones pass 16 MiB.
  listingCheck check;
  // Each line is written separately, so the limit is reached through many small Writes and is
  // reported only at Finish.
  for (int i = 0; i < 170000; ++i) check.Write(ls("lrwxrwxrwx", "\"l" + std::to_string(i) + "\" -> \"x\""));
  EXPECT_EQ(check.Finish().message(), "tar listing: too many names to keep");
}

// kMax is 1,048,576 bytes, and the limit counts each line's ending: a line with "\n" fits only
// when it is at most kMax bytes in all.
TEST(ArchiveNamesTest, LineLimitIsOneMiBWithItsEnd) {
  const size_t kMax = 1 << 20;
  // A member line of `n` bytes without its end.
  auto line = [](size_t n) {
    // lsFile("") ends in "\"\"\n"; dropping the last two characters leaves the prefix up to the
    // opening quote, which is then padded with 'a' and closed, so e.g. n = kMax - 1 gives
    // 1,048,575 bytes.
    std::string l = lsFile("");
    l.pop_back();
    l.pop_back();
    return l + std::string(n - l.size() - 1, 'a') + "\"";
  };
  const std::string fits = line(kMax - 1);
  const std::string over = line(kMax);
  EXPECT_TRUE(listingVerdict(fits + "\n").ok());
  // The long line last and without an ending still fits, as 1,048,575 bytes stay under the limit
  // with no end counted.
  EXPECT_TRUE(listingVerdict(lsFile("x") + fits).ok());
  EXPECT_FALSE(listingVerdict(over + "\n").ok());
  EXPECT_FALSE(listingVerdict(lsFile("x") + over).ok());
  // "\r" counts towards the line.
  EXPECT_FALSE(listingVerdict(fits + "\r\n").ok());
  // The scan stops at the first offending line, long or unsafe.
  EXPECT_EQ(listingVerdict(lsFile("/abs") + over).message(), "unsafe absolute path \"/abs\" in archive");
  // The long line comes before "/abs", so the error is about length and names no unsafe path.
  Error e = listingVerdict(lsFile("ok") + over + "\n" + lsFile("/abs"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().find("unsafe"), std::string::npos) << e.message();
}

// Archives that tar writers would not make are listed by the real tar through assertSafeArchive,
// covering names of up to 300 bytes, a line too long and a listing cut short.
TEST(HandBuiltArchiveTest, ListingVerdicts) {
  TempDir dir;
  const std::string overLong(1 << 20, 'n');  // with its "\n", one byte past the limit
  std::string cut = testkit::TarOfFiles({"../evil"}, 2000);
  cut.resize(1024);  // cut inside the member: tar lists it, then fails
  struct Case {
    std::string name;
    std::string tar;
    std::string want;  // an exact message, or a prefix ending in "..."
  } cases[] = {
      {"safe long names", testkit::TarOfFiles({std::string(200, 'a'), "b/" + std::string(300, 'c')}), ""},
      {"line too long", testkit::TarOfFiles({"ok", overLong, "../later"}), "tar listing: line too long"},
      {"unsafe before too long", testkit::TarOfFiles({"../evil", overLong}),
       "unsafe traversal path \"../evil\" in archive"},
      {"long name that climbs", testkit::TarOfFiles({std::string(150, 'a') + "/../x"}),
       "unsafe traversal path \"" + std::string(150, 'a') + "/../x\" in archive"},
      {"failing tar wins over an unsafe name", cut, "tar -tzf (list): exit status 2..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir.Join("a.tgz");
    // Hand-built tar bytes are gzipped because the archive is read with -tzf.
    ASSERT_TRUE(WriteFile(archive, testkit::Gzip(c.tar)));
    const std::string got = assertSafeArchive(Context::Background(), archive).message();
    // Same prefix rule as MemberKinds: a trailing "..." leaves the exit message's tail free.
    if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Archives built with the real tar.
class ArchiveTest : public ::testing::Test {
 protected:
  // bin/tool is 0700 and README 0640, modes that a default umask would not give, so extraction can
  // be seen to keep tar's modes.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    src_ = dir_.Join("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src_ + "/bin").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(src_ + "/bin/tool", "#!/bin/sh\necho tool\n", 0700));
    ASSERT_TRUE(WriteFile(src_ + "/README", "read me\n", 0640));
  }
  // tar -czf of `names` relative to `src_` (with -P, names are kept as given).
  std::string makeArchive(const std::string& name, const std::vector<std::string>& members, bool keepNames = false) {
    // -C makes member names relative to src_; -P keeps leading "/" and ".." so unsafe archives can
    // be built.
    std::vector<std::string> argv = {"tar", "-C", src_, keepNames ? "-czPf" : "-czf", dir_.Join(name)};
    argv.insert(argv.end(), members.begin(), members.end());
    EXPECT_TRUE(RunTool(argv).has_value());
    return dir_.Join(name);
  }
  TempDir dir_;
  std::string src_;
};

TEST_F(ArchiveTest, SafeArchiveUnpacksWithTarModes) {
  const std::string archive = makeArchive("ok.tgz", {"bin", "README"});
  // Neither "out" nor "nested" exists yet, so extraction must create the target with its parents.
  const std::string target = dir_.Join("out/nested");
  ASSERT_TRUE(extractTarGz(Context::Background(), archive, target).ok());
  EXPECT_EQ(ReadFileOrEmpty(target + "/bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(ModeOf(target + "/bin/tool"), 0700);
  EXPECT_EQ(ModeOf(target + "/README"), 0640);
}

TEST_F(ArchiveTest, UnsafeMembersAreRefusedBeforeUnpacking) {
  // "sib" sits beside src, so "../sib/x" from src reaches a real file when tar builds the climbing
  // archive.
  ASSERT_EQ(::mkdir(dir_.Join("sib").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir_.Join("sib/x"), "x"));
  const std::string climbing = makeArchive("climb.tgz", {"README", "../sib/x"}, true);
  const std::string absolute = makeArchive("abs.tgz", {"README", dir_.Join("sib/x")}, true);
  struct Case {
    std::string archive;
    std::string want;
  } cases[] = {
      {climbing, "unsafe traversal path \"../sib/x\" in archive"},
      {absolute, "unsafe absolute path " + Quote(dir_.Join("sib/x")) + " in archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archive);
    EXPECT_EQ(assertSafeArchive(Context::Background(), c.archive).message(), c.want);
    const std::string target = dir_.Join("target");
    // Both entry points give the same message, and the target directory is never created when the
    // listing is refused.
    EXPECT_EQ(extractTarGz(Context::Background(), c.archive, target).error().message(), c.want);
    EXPECT_FALSE(PathExists(target)) << "nothing may be unpacked";
  }
}

TEST_F(ArchiveTest, TarFailures) {
  ASSERT_TRUE(WriteFile(dir_.Join("junk.tgz"), "this is not gzip"));
  Error e = assertSafeArchive(Context::Background(), dir_.Join("junk.tgz"));
  EXPECT_EQ(e.message().rfind("tar -tzf (list): exit status ", 0), 0u) << e.message();
  // The listing runs first, so the same listing error comes back from extractTarGz.
  EXPECT_EQ(extractTarGz(Context::Background(), dir_.Join("junk.tgz"), dir_.Join("t")).error().message(), e.message());

  e = assertSafeArchive(Context::Background(), dir_.Join("missing.tgz"));
  EXPECT_EQ(e.message().rfind("tar -tzf (list): ", 0), 0u) << e.message();

  // Target that cannot be created: the cause comes back unchanged.
  const std::string archive = makeArchive("ok.tgz", {"bin"});
  ASSERT_TRUE(WriteFile(dir_.Join("file"), "x"));
  // "file" is a regular file, so making "file/sub" fails at mkdir before tar runs.
  e = extractTarGz(Context::Background(), archive, dir_.Join("file/sub")).error();
  EXPECT_EQ(e.message().rfind("mkdir ", 0), 0u) << e.message();

  // Listing passes, unpacking fails: /proc takes no new entries, not even
  // from root.
  e = extractTarGz(Context::Background(), archive, "/proc").error();
  const std::string& msg = e.message();
  ASSERT_FALSE(msg.empty());
  EXPECT_EQ(msg.rfind("tar -xzf: exit status 2: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("bin"), std::string::npos) << "tar's combined output belongs to the message: " << msg;
  EXPECT_NE(msg.back(), '\n');

  // tar not on the search path.
  testkit::ScopedEnv noPath("PATH", "/nonexistent");
  e = assertSafeArchive(Context::Background(), archive);
  EXPECT_EQ(e.message().rfind("tar -tzf (list): ", 0), 0u) << e.message();
}

}  // namespace
}  // namespace tavisk::stage
