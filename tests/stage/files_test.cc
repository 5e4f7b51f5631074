/*
 * Exercises installFile, which moves a downloaded file to a relative path under an app root,
 * creates missing parent directories and sets a mode chosen by the role. The tests pin the modes
 * under a forced umask, the error prefix from each failing step, and the cross-device route, where
 * the bytes are copied into a temporary file beside the target and then renamed over it. The
 * umask, the file size limit and the signal disposition are process-wide, so each is restored once
 * its check is done.
 */
#include "stage/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "testutil/kit.h"

namespace tavisk::stage {
namespace {

using testkit::ListDir;
using testkit::ModeOf;
using testkit::PathExists;
using testkit::ReadFileOrEmpty;
using testkit::TempDir;
using testkit::WriteFile;

TEST(InstallFileTest, ModeIsExactForRenameAndLessUmaskForCopy) {
  testkit::ScopedUmask mask(077);
  TempDir dir;
  // Only the exact role "data" gives 0644. An empty role, "bin", "DATA" and "data " all give 0755,
  // so the match is sensitive to case and spaces. Under umask 077 a renamed file still has the
  // full mode, so the mode does not come from file creation.
  struct Case {
    std::string role;
    int mode;
  } cases[] = {{"data", 0644}, {"", 0755}, {"bin", 0755}, {"DATA", 0755}, {"data ", 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const std::string src = dir.Join("download");
    // Written again on each pass, because a successful install moves the source away, as the last
    // check in the loop shows.
    ASSERT_TRUE(WriteFile(src, "payload", 0600));
    const std::string dest = dir.Join("deep/er/" + c.role + "x");
    ASSERT_TRUE(installFile(Context::Background(), src, dir.path(), "deep/er/" + c.role + "x", c.role).ok());
    EXPECT_EQ(ReadFileOrEmpty(dest), "payload");
    EXPECT_EQ(ModeOf(dest), c.mode);
    EXPECT_FALSE(PathExists(src));
  }
  EXPECT_EQ(ModeOf(dir.Join("deep/er")), 0700) << "directories get 0755 less the umask";

  // A file already there is replaced.
  ASSERT_TRUE(WriteFile(dir.Join("download"), "new", 0600));
  ASSERT_TRUE(installFile(Context::Background(), dir.Join("download"), dir.path(), "deep/er/x", "bin").ok());
  EXPECT_EQ(ReadFileOrEmpty(dir.Join("deep/er/x")), "new");
}

// Each failing step reports its own prefix, naming the destination, followed by the system error.
// A regular file where a parent directory must go fails at mkdir. A missing source fails at chmod,
// so the mode is set on the source before it is moved.
TEST(InstallFileTest, Failures) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir.Join("plain"), "x"));
  ASSERT_TRUE(WriteFile(dir.Join("download"), "payload", 0600));

  std::string dest = dir.Join("plain/sub/tool");
  Error e = installFile(Context::Background(), dir.Join("download"), dir.path(), "plain/sub/tool", "");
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

// Needs /dev/shm on a different device from the default temp directory. Otherwise the rename never
// fails across devices, and the copy route is never taken.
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
  // Umask 027 takes 0755 to 0750 for the copy, which is created new rather than renamed into
  // place.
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
  // lstat, not stat, so a symlink still at the target would show up as a non-regular file.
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
  // SIGXFSZ is ignored so that the write past 64 KiB fails with "file too large" instead of
  // killing the test process. Both the limit and the handler are put back before the first
  // assertion can return early.
  auto* old = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  e = installFile(Context::Background(), download, app.path(), "tool", "bin");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old);
  ASSERT_FALSE(e.ok());
  // The failed write names the temporary copy, made in the target's directory with a ".tool."
  // prefix. The listing below shows it was removed.
  EXPECT_EQ(e.message().rfind("stage: install " + Quote(tool) + ": write " + app.Join(".tool."), 0), 0u) << e.message();
  EXPECT_NE(e.message().find("file too large"), std::string::npos) << e.message();
  EXPECT_EQ(ReadFileOrEmpty(tool), "crossing");
  EXPECT_EQ(ListDir(app.path()), std::vector<std::string>{"tool"});

  // So does a copy whose start is stopped.
  CancelHandle stop;
  Context stopped = Context::WithCancel(Context::Background(), &stop);
  stop.Cancel();
  // A context canceled before the call stops the copy before it starts and reports ErrCanceled.
  e = installFile(stopped, download, app.path(), "tool", "bin");
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.message();
  EXPECT_EQ(ReadFileOrEmpty(tool), "crossing");
  EXPECT_EQ(ListDir(app.path()), std::vector<std::string>{"tool"});
}

}  // namespace
}  // namespace tavisk::stage
