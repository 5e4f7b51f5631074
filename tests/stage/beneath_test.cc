/*
 * Checks that paths resolved through an opened app root stay below it, once per resolver. The
 * fixture builds a tree whose links point inside, upward, outside and at themselves. Each test
 * then opens files, creates directories, writes markers or installs files through that tree.
 * Escapes must fail with an error that Is() matches to ErrOutsideRoot, and whose message names the
 * operation and a path. Links that stay inside must be followed. A separate table test checks how
 * splitBelow folds leading ".." into the base.
 */
#include "stage/beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/text.h"
#include "stage/files.h"
#include "stage/paths.h"
#include "testutil/kit.h"

namespace tavisk::stage {
namespace {

using testkit::ListDir;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::TempDir;
using testkit::WriteFile;

// Runs the body once with openat2 and once with the component walk that
// stands in for it on kernels before 5.6.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The resolver choice is process-wide, so it is set before any RootDir opens. TearDown puts it
    // back to false, the openat2 resolver, for later tests.
    walkComponentsForTests(GetParam());
    // root/in/f, root/side -> in, root/in/back -> ../in, root/up -> ..,
    // root/abs -> <outside>, root/esc -> ../<outside's name>, root/loop -> loop.
    ASSERT_EQ(::mkdir(root_.Join("in").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFile(root_.Join("in/f"), "inside"));
    ASSERT_TRUE(WriteFile(out_.Join("f"), "outside"));
    // Last component of the outside directory's path. "esc" climbs out of the root with ".." and
    // then names it, so the link is relative yet still leaves the root.
    const std::string outName = out_.path().substr(out_.path().rfind('/') + 1);
    for (const auto& [link, target] : std::initializer_list<std::pair<std::string, std::string>>{
             {"side", "in"},
             {"in/back", "../in"},
             {"up", ".."},
             {"abs", out_.path()},
             {"esc", "../" + outName},
             {"loop", "loop"},
         }) {
      // A failed symlink call reports which link it was through the streamed name.
      ASSERT_EQ(::symlink(target.c_str(), root_.Join(link).c_str()), 0) << link;
    }
  }
  void TearDown() override { walkComponentsForTests(false); }

  TempDir root_;
  TempDir out_;
};

TEST_P(BeneathTest, LinksInsideAreFollowedAndWaysOutRefused) {
  auto root = RootDir::Open(root_.path());
  ASSERT_TRUE(root.ok()) << root.error().message();
  // Shared reason for every escape. The check below requires ErrOutsideRoot exactly when the
  // expected reason equals this string, so the loop, not-a-directory and missing cases must not
  // carry it.
  const std::string out = "a symbolic link leads outside the app root";
  // Example: side/back/back/f goes to "in", and in/back is "../in", which from "in" is "in" again,
  // twice, ending at in/f. By contrast, up/in/f is refused even though it would come back inside,
  // because "up" itself points at the root's parent.
  struct Case {
    const char* rel;
    std::string want;  // empty: opens and reads "inside"
  } cases[] = {
      {"in/f", ""},
      {"side/f", ""},
      {"in/back/f", ""},
      {"in/../in/f", ""},
      {"side/back/back/f", ""},
      {"up/in/f", out},
      {"abs/f", out},
      {"esc/f", out},
      {"../x", out},
      {"in/../../x", out},
      {"loop", "too many levels of symbolic links"},
      {"in/f/x", "not a directory"},
      {"none", "no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    auto fd = root->OpenFile(c.rel, O_RDONLY | O_NONBLOCK);
    if (c.want.empty()) {
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      char buf[16];
      // 6 is the length of "inside", so every accepted path reached the one file root/in/f.
      EXPECT_EQ(::read(fd->get(), buf, sizeof buf), 6);
      continue;
    }
    ASSERT_FALSE(fd.ok());
    EXPECT_EQ(Is(fd.error(), ErrOutsideRoot), c.want == out);
    // The message joins the root with the relative path as given, not as resolved, after "open ".
    EXPECT_EQ(fd.error().message(), "open " + joinPath({root_.path(), c.rel}) + ": " + c.want);
  }
}

TEST_P(BeneathTest, MkdirAllStaysBelowTheRoot) {
  auto root = RootDir::Open(root_.path());
  ASSERT_TRUE(root.ok());
  // "side" resolves to "in", so the directories appear under in/new/deeper. The result is a
  // descriptor for the last one.
  auto dir = root->MkdirAll("side/new/deeper");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_TRUE(PathExists(root_.Join("in/new/deeper")));
  // The descriptor is the new directory: a file made through it lands there.
  UniqueFd f(::openat(dir->get(), "probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  EXPECT_TRUE(f.valid());
  EXPECT_TRUE(PathExists(root_.Join("in/new/deeper/probe")));

  dir = root->MkdirAll("esc/new");
  ASSERT_FALSE(dir.ok());
  EXPECT_TRUE(Is(dir.error(), ErrOutsideRoot));
  // The message names the link where the escape was found, root/esc, not the whole requested path.
  // The next check shows that no "new" was made outside.
  EXPECT_EQ(dir.error().message(), "mkdir " + root_.Join("esc") + ": a symbolic link leads outside the app root");
  EXPECT_EQ(ListDir(out_.path()), std::vector<std::string>{"f"});

  dir = root->MkdirAll("in/f/x");
  ASSERT_FALSE(dir.ok());
  // The reported path is in/f, the regular file that cannot hold "x".
  EXPECT_EQ(dir.error().message(), "mkdir " + root_.Join("in/f") + ": not a directory");
}

TEST_P(BeneathTest, MarkersReplaceWhatStandsAtTheirNameAndStayBelowTheRoot) {
  // A FIFO at the marker's name would hold an open for writing for good;
  // a link there would have the marker truncate its target.
  const std::string staged = root_.Join(".staged");
  ASSERT_EQ(::mkdir(staged.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((staged + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink(out_.Join("f").c_str(), (staged + "/link").c_str()), 0);
  // Whatever sits at .staged/<digest> (FIFO, link to the outside file, or nothing) ends up as an
  // empty regular file. The link's outside target keeps its content.
  for (const char* digest : {"fifo", "link", "new"}) {
    SCOPED_TRACE(digest);
    ASSERT_TRUE(writeMarker(root_.path(), digest).ok());
    struct stat st;
    ASSERT_EQ(::lstat((staged + "/" + digest).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_EQ(ReadFileOrEmpty(out_.Join("f")), "outside");
  // Only the three names remain, so nothing used during replacement is left beside them.
  EXPECT_EQ(ListDir(staged), (std::vector<std::string>{"fifo", "link", "new"})) << "no file left beside";

  // ".staged" itself a link out of the root: no marker lands there.
  ASSERT_EQ(::rename(staged.c_str(), root_.Join("old").c_str()), 0);
  ASSERT_EQ(::symlink(out_.path().c_str(), staged.c_str()), 0);
  Error e = writeMarker(root_.path(), "digest");
  EXPECT_TRUE(Is(e, ErrOutsideRoot)) << e.message();
  EXPECT_EQ(ListDir(out_.path()), std::vector<std::string>{"f"});
}

TEST_P(BeneathTest, PlacedFileReplacesALinkAndMakesNoDirectoryOutside) {
  // Two archives: the first left "esc -> outside", the second's file is
  // "esc/tool". And a link at the target itself is replaced.
  const std::string download = out_.Join("download");
  ASSERT_TRUE(WriteFile(download, "payload", 0600));
  // The install fails while creating the target's parent. Its message wraps the inner mkdir error
  // after "stage: mkdir for <quoted target>: ".
  Error e = installFile(Context::Background(), download, root_.path(), "esc/tool", "bin");
  EXPECT_EQ(e.message(), "stage: mkdir for " + Quote(root_.Join("esc/tool")) + ": mkdir " + root_.Join("esc") +
                             ": a symbolic link leads outside the app root");
  // The outside directory still holds only its two files, so no "tool" and no directory were made
  // there.
  EXPECT_EQ(ListDir(out_.path()), (std::vector<std::string>{"download", "f"}));

  ASSERT_EQ(::symlink(out_.Join("f").c_str(), root_.Join("in/tool").c_str()), 0);
  // side/tool is in/tool, which is a link to the outside file. The install must replace the link
  // with a regular file holding the payload, not write through it.
  ASSERT_TRUE(installFile(Context::Background(), download, root_.path(), "side/tool", "bin").ok());
  struct stat st;
  ASSERT_EQ(::lstat(root_.Join("in/tool").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFileOrEmpty(root_.Join("in/tool")), "payload");
  EXPECT_EQ(ReadFileOrEmpty(out_.Join("f")), "outside");

  // A leading ".." says to go up, and goes up: what follows stays below.
  ASSERT_TRUE(WriteFile(download, "up", 0600));
  ASSERT_EQ(::mkdir(root_.Join("in/sub").c_str(), 0755), 0);
  // The base is root/in/sub and the relative path is "../up-tool", so the file lands at
  // root/in/up-tool: the base moves up, and the file stays below the new base.
  ASSERT_TRUE(installFile(Context::Background(), download, root_.Join("in/sub"), "../up-tool", "bin").ok());
  EXPECT_EQ(ReadFileOrEmpty(root_.Join("in/up-tool")), "up");
}

// Names each instance by its parameter: true is the component walk, false is openat2.
INSTANTIATE_TEST_SUITE_P(Resolvers, BeneathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// A leading ".." moves the base up one level, never above "/". For example, a/../../b/c cleans to
// ../b/c, giving base /srv and rel b/c. A leading "/" in the path is dropped under a non-empty
// dir, but with an empty dir an absolute path is based at "/". An empty dir with a relative path
// is based at "." or "..".
TEST(SplitBelowTest, LeadingDotDotMovesTheBase) {
  struct Case {
    const char* dir;
    const char* p;
    const char* base;
    const char* rel;
  } cases[] = {
      {"/srv/app", "bin/tool", "/srv/app", "bin/tool"},
      {"/srv/app", "/bin/tool", "/srv/app", "bin/tool"},
      {"/srv/app", "a/../../b/c", "/srv", "b/c"},
      {"/srv/app", "../../../../x", "/", "x"},
      {"", "../x", "..", "x"},
      {"", "/bin/tool", "/", "bin/tool"},
      {"", "/../x", "/", "x"},
      {"", "x/..", ".", "."},
      {"app", "..", ".", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dir) + " + " + c.p);
    belowPath got = splitBelow(c.dir, c.p);
    EXPECT_EQ(got.base, c.base);
    EXPECT_EQ(got.rel, c.rel);
    // Joining base and rel must give the same path as joining dir with the path, with "." standing
    // in for an empty dir under a relative path. joinPath must clean its result for this to hold:
    // "/srv/app" plus "a/../../b/c" must equal "/srv" plus "b/c".
    EXPECT_EQ(joinPath({got.base, got.rel}), joinPath({*c.dir || *c.p == '/' ? c.dir : ".", c.p}));
  }
}

}  // namespace
}  // namespace tavisk::stage
