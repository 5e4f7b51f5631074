/*
 * Covers the staging pipeline from the archive check up to stageOne. listingCheck reads tar's
 * verbose listing line by line and refuses the first member whose name, link target or kind could
 * reach outside the unpack root or hit a reserved name. assertSafeArchive runs tar to list an
 * archive through that check. extractTarGz repeats the check before running tar -xzf, so a refused
 * archive leaves no files. stageOne fetches an asset from a loopback server, unpacks or installs
 * it under app_, and leaves an empty marker named by its digest in app_/.staged so that a later
 * call can skip the fetch.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/text.h"
#include "stage/archive.h"
#include "stage/fetch.h"
#include "stage/files.h"
#include "stage/manifest.h"
#include "stage/paths.h"
#include "stage/staging.h"
#include "stage/step.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"
#include "testutil/tar_stream.h"

namespace tavisk::stage {
namespace {

using testkit::ListDir;
using testkit::ModeOf;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::RunTool;
using testkit::StageHttpServer;
using testkit::StageRoute;
using testkit::TempDir;
using testkit::WriteFile;

// The "/srv/app" case shows that the joined result is cleaned as a whole, so ".." parts may leave
// the first part. Only the root stops the climb, and a relative base may itself turn into "..".
TEST(PathTest, JoinAndCleanAreLexical) {
  struct Case {
    std::vector<std::string_view> parts;
    std::string want;
  } cases[] = {
      {{"app", "bin/tool"}, "app/bin/tool"},
      {{"app/", "/bin//tool/"}, "app/bin/tool"},
      {{"app", "/abs/tool"}, "app/abs/tool"},
      {{"", "bin/tool"}, "bin/tool"},
      {{"", "./bin/../tool"}, "tool"},
      {{"", ""}, ""},
      {{"app", ""}, "app"},
      {{"/", "../x"}, "/x"},
      {{"/srv/app", "../../../etc"}, "/etc"},
      {{"..", "../a"}, "../../a"},
      {{"app", "../../a"}, "../a"},
      {{"a/b", ".."}, "a"},
      {{"a", ".."}, "."},
      {{".", "."}, "."},
      {{"app", ".staged", "abc"}, "app/.staged/abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joinPath(c.parts), c.want);
  }
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(cleanPath("//a//b/./c/.."), "/a/b");
  EXPECT_EQ(dirPath("tool"), ".");
  EXPECT_EQ(dirPath("/tool"), "/");
  EXPECT_EQ(dirPath("a/b/"), "a/b");
  EXPECT_EQ(dirPath("app//bin/tool"), "app/bin");
}

// The verdict of the member test on a whole listing, written at once as a
// short listing arrives from tar's pipe.
Error listingVerdict(std::string_view listing) {
  // Finish judges a last line left without its newline. It returns an Error whose message is empty
  // when every member passed.
  listingCheck check;
  check.Write(listing);
  return check.Finish();
}

// One line of `tar -tv --numeric-owner --quoting-style=c`: `mode` in ls
// form, then `rest`, the quoted name and a link's target.
std::string ls(std::string_view mode, std::string_view rest) {
  // The owner, size and date columns are fixed filler. The check has to step over them to reach
  // the quoted name.
  return std::string(mode) + " 1000/1000      12 2026-12-18 04:07 " + std::string(rest) + "\n";
}
// A regular file's line, its name quoted as given.
std::string file(std::string_view name) { return ls("-rw-r--r--", "\"" + std::string(name) + "\""); }

TEST(ArchiveNamesTest, ListingScan) {
  // An empty want means the listing passed. Blank lines, a trailing "\r" and a last line without a
  // newline are all accepted. ".." counts only as a whole element, so "a..b/c.." and "..a/b" pass.
  // An absolute name is reported as absolute even when it also climbs, and the first offending
  // line is the one reported.
  struct Case {
    std::string listing;
    std::string want;  // empty: passes
  } cases[] = {
      {ls("drwxr-xr-x", "\"bin/\"") + file("bin/tool") + file("./lib/x") + file("a..b/c..") + file("..a/b"), ""},
      {"", ""},
      {"\n\n   \n", ""},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"ok\"\r\n" + file("also/ok"), ""},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"last/without/newline\"", ""},
      {file("../escape"), "unsafe traversal path \"../escape\" in archive"},
      {file("a/../b"), "unsafe traversal path \"a/../b\" in archive"},
      {file("a/.."), "unsafe traversal path \"a/..\" in archive"},
      {ls("drwxr-xr-x", "\"../\""), "unsafe traversal path \"../\" in archive"},
      {"-rw-r--r-- 0/0 1 2026-12-18 04:07 \"a/b/..\"\r\n", "unsafe traversal path \"a/b/..\" in archive"},
      {file("/etc/passwd"), "unsafe absolute path \"/etc/passwd\" in archive"},
      {file("/../x"), "unsafe absolute path \"/../x\" in archive"},
      {file("ok") + file("../first") + file("/second"), "unsafe traversal path \"../first\" in archive"},
      // C quoting: the name is decoded before it is tested.
      {file("x\\\"y") + file("..\\057q\\\""), "unsafe traversal path \"../q\\\"\" in archive"},
      {file("\\n/\\t\\\\ a -> b"), ""},
      {file("x\\q"), "tar listing: unreadable line \"-rw-r--r-- 1000/1000      12 2026-12-18 04:07 \\\"x\\\\q\\\"\""},
      {"bin/tool\n", "tar listing: unreadable line \"bin/tool\""},
      {file("\"unterminated"),
       "tar listing: unreadable line \"-rw-r--r-- 1000/1000      12 2026-12-18 04:07 \\\"\\\"unterminated\\\"\""},
  };
  // The C-quoted name is decoded before it is tested, and the expected message shows "..\057q\""
  // read as the traversal "../q\"", quoted again in the report. An unknown escape such as "\q", a
  // line with no quoted name, or an unterminated quote makes the line unreadable, and the raw line
  // is quoted in the message. In a regular file's name, " -> " is plain text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    Error e = listingVerdict(c.listing);
    EXPECT_EQ(e.message(), c.want);
  }
}

// A refused or kept member by its kind, as the listing shows it.
TEST(ArchiveNamesTest, MemberKinds) {
  // Symlink targets are read from the link's own directory and must stay inside the root. "a/b/c"
  // -> "../../d" lands on "d", while "a/b/l" -> "../../../x" climbs out. A ".." after any other
  // element is refused, since that element may be a link. Hard link targets are read from the
  // root. Any later member or hard link target under a seen link is refused, with names compared
  // after cleaning ("./d" and "d//y") and by whole element, so a link at "d/x" does not cover
  // "d/xy".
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
      {ls("lrwxrwxrwx", "\"d/l\" -> \"..\"") + file("d/l/x"), "unsafe path \"d/l/x\" through link \"d/l\" in archive"},
      // "h" would be a link to ".." read from the root.
      {ls("lrwxrwxrwx", "\"d/l\" -> \"..\"") + ls("hrwxrwxrwx", "\"h\" link to \"./d/l\""),
       "unsafe hard link \"h\" -> \"./d/l\" in archive"},
      {ls("lrwxrwxrwx", "\"d\" -> \"e\"") + ls("hrw-r--r--", "\"h\" link to \"d/f\""),
       "unsafe hard link \"h\" -> \"d/f\" in archive"},
      {ls("lrwxrwxrwx", "\"./d\" -> \"e\"") + ls("lrwxrwxrwx", "\"d//y\" -> \"z\""),
       "unsafe path \"d//y\" through link \"d\" in archive"},
      {file("d/x") + ls("lrwxrwxrwx", "\"d/x/\" -> \".\"") + file("d/xy"), ""},
      {ls("crw-rw-rw-", "\"dev/null\""), "unsafe device \"dev/null\" in archive"},
      {ls("brw-rw----", "\"sda\""), "unsafe device \"sda\" in archive"},
      {ls("prw-r--r--", "\"install.fifo\""), "unsafe fifo \"install.fifo\" in archive"},
      {ls("srwxr-xr-x", "\"sock\""), "unsafe socket \"sock\" in archive"},
      {ls("V---------", "\"label\"--Volume Header--"), "unsafe member type \"V\" of \"label\" in archive"},
      {file(".staged/0123abcd"), "unsafe marker path \".staged/0123abcd\" in archive"},
      {ls("drwxr-xr-x", "\"./.staged/\""), "unsafe marker path \"./.staged/\" in archive"},
      {ls("lrwxrwxrwx", "\".staged\" -> \"x\""), "unsafe marker path \".staged\" in archive"},
      {file(".stagedx") + file("x/.staged/y") + file("x/install.json"), ""},
      {file("./install.json"), "unsafe reserved path \"./install.json\" in archive"},
      {ls("lrwxrwxrwx", "\"manifest.json\" -> \"x\""), "unsafe reserved path \"manifest.json\" in archive"},
      {ls("lrwxrwxrwx", "\"l\" -> \"x\"") + ls("lrwxrwxrwx", "\"l\""), "tar listing: unreadable line..."},
  };
  // Devices, fifos, sockets and any other type letter are refused. So are ".staged" at the root in
  // any spelling, and "install.json" and "manifest.json" at the root. The same names deeper down,
  // or ".stagedx", pass. A link line that lacks its target is unreadable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listing);
    const std::string got = listingVerdict(c.listing).message();
    // A want ending in "..." is matched as a prefix, for messages that quote a long raw line.
    if (c.want.size() > 3 && c.want.compare(c.want.size() - 3, 3, "...") == 0) {
      EXPECT_EQ(got.rfind(c.want.substr(0, c.want.size() - 3), 0), 0u) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(ArchiveNamesTest, WritableMembersAreKeptForMending) {
  // writable() lists members with group or other write bits, directories included (the sticky "t/"
  // too), under their cleaned names, so "./gw" becomes "gw" and "d//ow" becomes "d/ow". Symlinks
  // and hard links are left out whatever their bits, and "ro" at 0644 is not listed.
  listingCheck check;
  check.Write(ls("drwxrwxrwx", "\"./\"") + file("ro") + ls("-rw-rw-r--", "\"./gw\"") + ls("-rw-r--rw-", "\"d//ow\"") +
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
  // Kept links are what the later through-link and hard link checks compare against, so the store
  // grows with every link line. The verdict is read from Finish.
  for (int i = 0; i < 170000; ++i) check.Write(ls("lrwxrwxrwx", "\"l" + std::to_string(i) + "\" -> \"x\""));
  EXPECT_EQ(check.Finish().message(), "tar listing: too many names to keep");
}

TEST(ArchiveNamesTest, LineLimitIsOneMiBWithItsEnd) {
  const size_t kMax = 1 << 20;
  // A member line of `n` bytes without its end.
  auto line = [](size_t n) {
    std::string l = file("");
    l.pop_back();
    l.pop_back();
    return l + std::string(n - l.size() - 1, 'a') + "\"";
  };
  const std::string fits = line(kMax - 1);
  const std::string over = line(kMax);
  // kMax - 1 bytes plus "\n" is exactly 1 MiB and passes, with or without the newline when it is
  // the last line. kMax bytes plus "\n" is one byte over.
  EXPECT_TRUE(listingVerdict(fits + "\n").ok());
  EXPECT_TRUE(listingVerdict(file("x") + fits).ok());
  EXPECT_FALSE(listingVerdict(over + "\n").ok());
  EXPECT_FALSE(listingVerdict(file("x") + over).ok());
  // "\r" counts towards the line.
  EXPECT_FALSE(listingVerdict(fits + "\r\n").ok());
  // The scan stops at the first offending line, long or unsafe.
  EXPECT_EQ(listingVerdict(file("/abs") + over).message(), "unsafe absolute path \"/abs\" in archive");
  // The too-long line is reported, and the later "/abs" is never reached.
  Error e = listingVerdict(file("ok") + over + "\n" + file("/abs"));
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.message().find("unsafe"), std::string::npos) << e.message();
}

// Regular files of `size` zero bytes named `names`, which may be longer than
// any file system allows.
std::string gnuTar(const std::vector<std::string>& names, size_t size = 0) {
  // Built in memory by testkit::TarStream rather than from disk, so no file system has to hold the
  // names.
  std::vector<testkit::TarMember> members;
  for (const std::string& name : names) {
    testkit::TarMember m;
    m.name = name;
    m.data.assign(size, '\0');
    members.push_back(m);
  }
  return testkit::TarStream(members);
}

std::string gzip(const std::string& raw) {
  // If gzip fails, the expectation fails and an empty string comes back.
  std::optional<std::string> z = RunTool({"gzip", "-c"}, raw);
  EXPECT_TRUE(z.has_value());
  return z.value_or("");
}

TEST(HandBuiltArchiveTest, ListingVerdicts) {
  TempDir dir;
  const std::string overLong(1 << 20, 'n');  // with its "\n", one byte past the limit
  // 2000 bytes of data cut to 1024 keeps the member's header and only part of its data. tar prints
  // the member, then exits 2 on the truncated stream, and that exit status is reported instead of
  // the unsafe name.
  std::string cut = gnuTar({"../evil"}, 2000);
  cut.resize(1024);  // cut inside the member: tar lists it, then fails
  struct Case {
    std::string name;
    std::string tar;
    std::string want;  // an exact message, or a prefix ending in "..."
  } cases[] = {
      {"safe long names", gnuTar({std::string(200, 'a'), "b/" + std::string(300, 'c')}), ""},
      {"line too long", gnuTar({"ok", overLong, "../later"}), "tar listing: line too long"},
      {"unsafe before too long", gnuTar({"../evil", overLong}), "unsafe traversal path \"../evil\" in archive"},
      {"long name that climbs", gnuTar({std::string(150, 'a') + "/../x"}),
       "unsafe traversal path \"" + std::string(150, 'a') + "/../x\" in archive"},
      {"failing tar wins over an unsafe name", cut, "tar -tzf (list): exit status 2..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir.Join("a.tgz");
    ASSERT_TRUE(WriteFile(archive, gzip(c.tar)));
    // The "line too long" case shows that the limit stops the scan before "../later". In the next
    // case, the unsafe name that comes before the long line is the one reported.
    const std::string got = assertSafeArchive(Context::Background(), archive).message();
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
  void SetUp() override {
    // bin/tool at 0700 and README at 0640 differ from common defaults, so the unpack test can see
    // tar's stored modes come through.
    ASSERT_FALSE(dir_.path().empty());
    src_ = dir_.Join("src");
    ASSERT_EQ(::mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((src_ + "/bin").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(src_ + "/bin/tool", "#!/bin/sh\necho tool\n", 0700));
    ASSERT_TRUE(WriteFile(src_ + "/README", "read me\n", 0640));
  }
  // tar -czf of `names` relative to `src_` (with -P, names are kept as given).
  std::string makeArchive(const std::string& name, const std::vector<std::string>& members, bool keepNames = false) {
    // -P makes tar keep a leading "/" and ".." elements in member names. Without it tar strips
    // them, and climbing or absolute members could not be built.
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
  const std::string target = dir_.Join("out/nested");
  // The nested target does not exist beforehand, so extractTarGz must create it.
  ASSERT_TRUE(extractTarGz(Context::Background(), archive, target).ok());
  EXPECT_EQ(ReadFileOrEmpty(target + "/bin/tool"), "#!/bin/sh\necho tool\n");
  EXPECT_EQ(ModeOf(target + "/bin/tool"), 0700);
  EXPECT_EQ(ModeOf(target + "/README"), 0640);
}

TEST_F(ArchiveTest, UnsafeMembersAreRefusedBeforeUnpacking) {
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
    // Both calls give the same message, and the target is still absent afterwards. So the check
    // runs before the target directory is created.
    EXPECT_EQ(assertSafeArchive(Context::Background(), c.archive).message(), c.want);
    const std::string target = dir_.Join("target");
    EXPECT_EQ(extractTarGz(Context::Background(), c.archive, target).error().message(), c.want);
    EXPECT_FALSE(PathExists(target)) << "nothing may be unpacked";
  }
}

TEST_F(ArchiveTest, TarFailures) {
  ASSERT_TRUE(WriteFile(dir_.Join("junk.tgz"), "this is not gzip"));
  Error e = assertSafeArchive(Context::Background(), dir_.Join("junk.tgz"));
  EXPECT_EQ(e.message().rfind("tar -tzf (list): exit status ", 0), 0u) << e.message();
  // The extract error equals the listing error, so extraction begins with the same list step.
  EXPECT_EQ(extractTarGz(Context::Background(), dir_.Join("junk.tgz"), dir_.Join("t")).error().message(), e.message());

  e = assertSafeArchive(Context::Background(), dir_.Join("missing.tgz"));
  EXPECT_EQ(e.message().rfind("tar -tzf (list): ", 0), 0u) << e.message();

  // Target that cannot be created: the cause comes back unchanged.
  const std::string archive = makeArchive("ok.tgz", {"bin"});
  ASSERT_TRUE(WriteFile(dir_.Join("file"), "x"));
  e = extractTarGz(Context::Background(), archive, dir_.Join("file/sub")).error();
  // The mkdir failure comes back without any tar prefix.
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

// Role "data" alone gives 0644 under umask 077. Every other role, whether empty or differing in
// case or trailing space, gives 0755 with nothing taken off by the umask.
TEST(InstallFileTest, ModeIsExactForRenameAndLessUmaskForCopy) {
  testkit::ScopedUmask mask(077);
  TempDir dir;
  struct Case {
    std::string role;
    int mode;
  } cases[] = {{"data", 0644}, {"", 0755}, {"bin", 0755}, {"DATA", 0755}, {"data ", 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    // The source is written again on each pass because installFile moves it away.
    const std::string src = dir.Join("download");
    ASSERT_TRUE(WriteFile(src, "payload", 0600));
    const std::string dest = dir.Join("deep/er/" + c.role + "x");
    ASSERT_TRUE(installFile(Context::Background(), src, dir.path(), "deep/er/" + c.role + "x", c.role).ok());
    EXPECT_EQ(ReadFileOrEmpty(dest), "payload");
    EXPECT_EQ(ModeOf(dest), c.mode);
    EXPECT_FALSE(PathExists(src));
  }
  // 0755 less umask 077 is 0700.
  EXPECT_EQ(ModeOf(dir.Join("deep/er")), 0700) << "directories get 0755 less the umask";

  // A file already there is replaced.
  ASSERT_TRUE(WriteFile(dir.Join("download"), "new", 0600));
  ASSERT_TRUE(installFile(Context::Background(), dir.Join("download"), dir.path(), "deep/er/x", "bin").ok());
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("deep/er/x")), "new");
}

// Covers three failures, each with its own prefix naming the destination: mkdir when a parent is a
// regular file, chmod when the source is missing, and a rename failure that is not cross-device.
TEST(InstallFileTest, Failures) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("plain"), "x"));
  ASSERT_TRUE(WriteFile(dir.Join("download"), "payload", 0600));

  std::string dest = dir.Join("plain/sub/tool");
  Error e = installFile(Context::Background(), dir.Join("download"), dir.path(), "plain/sub/tool", "");
  // A prefix test through rfind(..., 0) == 0. The system error text follows the prefix.
  EXPECT_EQ(e.message().rfind("stage: mkdir for " + Quote(dest) + ": ", 0), 0u) << e.message();

  dest = dir.Join("tool");
  e = installFile(Context::Background(), dir.Join("gone"), dir.path(), "tool", "");
  EXPECT_EQ(e.message().rfind("stage: chmod " + Quote(dest) + ": ", 0), 0u) << e.message();

  // The rename fails (a directory is in the way): only another file
  // system makes a copy worth trying.
  ASSERT_EQ(::mkdir(dir.Join("busy").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(dir.Join("busy/keep"), "k"));
  dest = dir.Join("busy");
  e = installFile(Context::Background(), dir.Join("download"), dir.path(), "busy", "");
  EXPECT_EQ(e.message(), "stage: install " + Quote(dest) + ": rename " + dest + ": is a directory");
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("busy/keep")), "k");
}

// Skipped unless /dev/shm and the default temp directory are on distinct devices. That is the only
// setup where the rename fails across devices and the copy is taken.
TEST(InstallFileTest, CopyAcrossFileSystemsIsWrittenBesideAndRenamed) {
  if (!PathExists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  TempDir shm("/dev/shm");
  TempDir app;
  TempDir outside;
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(shm.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(app.path().c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm and /tmp are one file system";
  // With umask 027, the created copy gets 0755 & ~027 = 0750.
  testkit::ScopedUmask mask(027);
  const std::string download = shm.Join("download");
  const std::string tool = app.Join("tool");

  // A link at the target is replaced; the file it names keeps its bytes.
  ASSERT_TRUE(WriteFile(outside.Join("victim"), "victim"));
  ASSERT_EQ(::symlink(outside.Join("victim").c_str(), tool.c_str()), 0);
  ASSERT_TRUE(WriteFile(download, "crossing", 0600));
  Error e = installFile(Context::Background(), download, app.path(), "tool", "bin");
  ASSERT_TRUE(e.ok()) << e.message();
  struct stat st {};
  // lstat shows the target is now a regular file, so the link was replaced and not followed.
  ASSERT_EQ(::lstat(tool.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(tool), "crossing");
  EXPECT_EQ(ModeOf(tool), 0750) << "the copy is created with the mode less the umask";
  EXPECT_EQ(ReadFileOrEmpty(outside.Join("victim")), "victim");

  // A copy that fails halfway (here the file size limit, as ENOSPC would)
  // leaves the staged file as it was, and nothing beside it.
  ASSERT_TRUE(WriteFile(download, std::string(200000, 'n'), 0600));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 65536;
  // SIGXFSZ is ignored so that going past the 64 KiB limit makes the write fail with "file too
  // large" rather than end the process. The limit and the handler are both back in place before
  // the first assertion.
  auto* old = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  e = installFile(Context::Background(), download, app.path(), "tool", "bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old);
  ASSERT_FALSE(e.ok());
  // The failed write names the temporary file, created in the target's directory with a ".tool."
  // prefix.
  EXPECT_EQ(e.message().rfind("stage: install " + Quote(tool) + ": write " + app.Join(".tool."), 0), 0u) << e.message();
  EXPECT_NE(e.message().find("file too large"), std::string::npos) << e.message();
  EXPECT_EQ(ReadFileOrEmpty(tool), "crossing");
  EXPECT_EQ(ListDir(app.path()), std::vector<std::string>{"tool"});

  // So does a copy whose start is stopped.
  CancelHandle stop;
  Context stopped = Context::WithCancel(Context::Background(), &stop);
  stop.Cancel();
  // Canceled before the call, so the result is ErrCanceled and the copy never touches the
  // directory.
  e = installFile(stopped, download, app.path(), "tool", "bin");
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
  EXPECT_EQ(ReadFileOrEmpty(tool), "crossing");
  EXPECT_EQ(ListDir(app.path()), std::vector<std::string>{"tool"});
}

// stageOne against a loopback server.
class StageOneTest : public testkit::StageTest {
 protected:
  // Serves body at path on the test server and fills in the returned URL, the body's SHA-256 as
  // the digest, and the given exec_path.
  installAsset asset(const std::string& body, const std::string& execPath, const std::string& path = "/file") {
    installAsset a;
    a.url = Serve(path, body);
    a.sha256 = sha256Hex(body);
    a.exec_path = execPath;
    return a;
  }
  // The marker stageOne leaves for a digest: an empty file under app_/.staged.
  std::string marker(const installAsset& a) const { return app_ + "/.staged/" + a.sha256; }
};

TEST_F(StageOneTest, PlacesMarksAndSkipsWhenStaged) {
  // With umask 022, the placed binary gets 0755 and the marker gets 0644.
  testkit::ScopedUmask mask(022);
  installAsset a = asset("v1 binary", "/bin/tool");  // a leading "/" stays under the root
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, app_ + "/bin/tool");
  EXPECT_EQ(ReadFileOrEmpty(*got), "v1 binary");
  EXPECT_EQ(ModeOf(*got), 0755);
  EXPECT_TRUE(PathExists(marker(a)));
  EXPECT_EQ(ReadFileOrEmpty(marker(a)), "");
  EXPECT_EQ(ModeOf(marker(a)), 0644);
  // The download's temporary file is gone once the file is placed, and exactly one request was
  // made.
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
  EXPECT_EQ(server_->RequestCount(), 1);

  // Staged: no request, the file is left as it is, even when changed.
  ASSERT_TRUE(WriteFile(*got, "edited locally", 0700));
  // With marker and file both present, no request is made and the edited bytes are not checked
  // against the digest.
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
  // Same exec_path with a new digest: the file is replaced and a second marker is added beside the
  // first.
  got = stageOne(Context::Background(), app_, b);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ReadFileOrEmpty(*got), "v2 binary");
  EXPECT_EQ(server_->RequestCount(), 3);
  EXPECT_TRUE(PathExists(marker(a)));
  EXPECT_TRUE(PathExists(marker(b)));
}

// unpack must be exactly "tar.gz". "TAR.GZ", "zip" and "tgz" install the archive bytes unchanged
// at exec_path with the role's mode (0644 for "data") and unpack nothing.
TEST_F(StageOneTest, OnlyExactTarGzUnpacks) {
  TempDir src;
  ASSERT_TRUE(WriteFile(src.Join("tool"), "#!/bin/sh\n", 0700));
  auto tgz = RunTool({"tar", "-C", src.path(), "-czf", "-", "tool"});
  ASSERT_TRUE(tgz.has_value());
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

  installAsset a = asset(*tgz, "tool");
  a.unpack = "tar.gz";
  a.role = "data";  // no effect on members
  // Unpacked members keep the modes tar stored (0700 here), the role is not applied, and the
  // result is app_ joined with exec_path.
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
  // Run from d with -P, so the member name is literally "../other".
  auto bad = RunTool({"tar", "-C", src.Join("d"), "-czPf", "-", "../other"});
  ASSERT_TRUE(good && bad);

  installAsset a = asset(*bad, "bin/tool", "/bad");
  a.unpack = "tar.gz";
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  // The archive is refused before any member lands: app_ stays empty and no marker is written. The
  // error is wrapped with the quoted exec_path.
  EXPECT_EQ(got.error().message(), "stage: extract \"bin/tool\": unsafe traversal path \"../other\" in archive");
  EXPECT_TRUE(ListDir(app_).empty());
  EXPECT_TRUE(ListDir(tmp_.path()).empty());

  // Unpacked, but exec_path is not among the members: they stay, no marker.
  a = asset(*good, "bin/tool", "/good");
  a.unpack = "tar.gz";
  // The members stay in place, but the missing exec_path fails the call, so no marker is written.
  got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: exec_path \"bin/tool\" missing after staging " + a.url + ": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(PathExists(app_ + "/other"));
  EXPECT_FALSE(PathExists(marker(a)));
  EXPECT_TRUE(ListDir(tmp_.path()).empty());

  // A fetch failure comes back unchanged.
  a.url = server_->URL("/absent");
  // A 404 from the server gives the fetch error with only the "stage: fetch <url>: " prefix.
  got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + a.url + ": HTTP 404");
}

TEST_F(StageOneTest, ListingBombIsBoundedAndReported) {
  // 40 members with 200,000-byte names: the listing (8 MB) passes the
  // name test, then tar -xzf fails on every member, printing each name in
  // its error. The message keeps the first 4 MiB of that and says so.
  std::vector<std::string> names;
  // Each name is 200,000 bytes, kept distinct by its three-digit prefix.
  for (int i = 0; i < 40; ++i) names.push_back(std::to_string(100 + i) + std::string(200000, 'n'));
  installAsset a = asset(gzip(gnuTar(names)), "tool");
  a.unpack = "tar.gz";
  auto got = stageOne(Context::Background(), app_, a);
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.error().message();
  const std::string prefix = "stage: extract \"tool\": tar -xzf: exit status 2: ";
  const std::string suffix = " [output truncated]";
  EXPECT_EQ(msg.rfind(prefix, 0), 0u) << msg.substr(0, 200);
  ASSERT_GT(msg.size(), suffix.size());
  EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix);
  // The message is bounded by the prefix, maxStepOutputBytes of tar's output and the suffix, yet
  // it keeps more than half of that limit.
  EXPECT_LE(msg.size(), prefix.size() + maxStepOutputBytes + suffix.size());
  EXPECT_GT(msg.size(), static_cast<size_t>(maxStepOutputBytes) / 2) << "the output is cut, not dropped";
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
}

TEST_F(StageOneTest, MarkerFailureIsIgnoredAndRefetchesNextTime) {
  // A regular file at .staged makes the marker write fail. stageOne still succeeds, and with no
  // marker the second call fetches again, hence two requests.
  ASSERT_TRUE(WriteFile(app_ + "/.staged", "a file where the directory belongs"));
  installAsset a = asset("bytes", "tool");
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
  // TMPDIR on /dev/shm puts the download there, so placing it in app_ takes the copy route when
  // the two are on different devices. Umask 027 then gives 0750.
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
