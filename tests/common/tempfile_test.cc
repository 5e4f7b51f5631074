// TempFile: created where asked, private and close-on-exec, removed on every
// way out unless released, and never removing a file that took its name.
#include "common/tempfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "testutil/app_process.h"
#include "testutil/stage_util.h"
#include "testutil/stderr_capture.h"

namespace tavisk {
namespace {

using testkit::PathExists;

TEST(TempFile, CreateIsPrivateAndRemovedOnDestruction) {
  testkit::TempDir dir;
  std::string path;
  {
    auto t = TempFile::Create(dir.path(), "lodray-asset-");
    ASSERT_TRUE(t.ok()) << t.error().message();
    path = t->path();
    EXPECT_EQ(path.rfind(dir.path() + "/lodray-asset-", 0), 0u) << path;
    EXPECT_EQ(path.size(), dir.path().size() + 1 + 13 + 6);
    struct stat st;
    ASSERT_EQ(::fstat(t->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(::fcntl(t->fd(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(::write(t->fd(), "abc", 3), 3);
    EXPECT_EQ(testkit::ReadFileOrEmpty(path), "abc");
  }
  EXPECT_FALSE(PathExists(path));
}

TEST(TempFile, DefaultDirFollowsTmpdir) {
  {
    testkit::ScopedEnv env("TMPDIR", std::string("/var/x"));
    EXPECT_EQ(DefaultTempDir(), "/var/x");
  }
  {
    testkit::ScopedEnv env("TMPDIR", std::string(""));
    EXPECT_EQ(DefaultTempDir(), "/tmp");
  }
  {
    testkit::ScopedEnv env("TMPDIR", std::nullopt);
    EXPECT_EQ(DefaultTempDir(), "/tmp");
  }
}

TEST(TempFile, CreateFailureNamesTheTemplate) {
  auto t = TempFile::Create("/nonexistent-dir", "p-");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "mkostemp /nonexistent-dir/p-XXXXXX: no such file or directory");
}

// What becomes of the path when the holder goes, for a file created here
// and for one adopted; after a rename away, the name may be reused by
// another file, which must stay.
TEST(TempFile, RemovesOnlyItsOwnFile) {
  enum class Fate { kDestroy, kRenamedAway, kRenamedAwayAndReused, kReplaced };
  struct Case {
    const char* name;
    Fate fate;
    bool path_exists_after;
  } cases[] = {
      {"destroyed", Fate::kDestroy, false},
      {"renamed away", Fate::kRenamedAway, false},
      {"renamed away, name reused", Fate::kRenamedAwayAndReused, true},
      {"replaced by a rename over it", Fate::kReplaced, true},
  };
  testkit::TempDir dir;
  for (bool adopt : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (adopt ? " (adopted)" : " (created)"));
      const std::string moved = dir.Join("moved");
      ::unlink(moved.c_str());
      std::string path;
      {
        TempFile t;
        if (adopt) {
          path = dir.Join("download");
          testkit::WriteFile(path, "mine");
          t = TempFile::Adopt(path);
        } else {
          auto created = TempFile::Create(dir.path(), "t-");
          ASSERT_TRUE(created.ok());
          t = std::move(*created);
          path = t.path();
          ASSERT_EQ(::write(t.fd(), "mine", 4), 4);
        }
        switch (c.fate) {
          case Fate::kDestroy: break;
          case Fate::kRenamedAway: ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0); break;
          case Fate::kRenamedAwayAndReused:
            ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
            testkit::WriteFile(path, "theirs");
            break;
          case Fate::kReplaced:
            testkit::WriteFile(moved, "theirs");
            ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
            break;
        }
      }
      EXPECT_EQ(PathExists(path), c.path_exists_after);
      if (c.fate == Fate::kRenamedAwayAndReused || c.fate == Fate::kReplaced) {
        EXPECT_EQ(testkit::ReadFileOrEmpty(path), "theirs");
      }
      if (c.fate == Fate::kRenamedAway || c.fate == Fate::kRenamedAwayAndReused) {
        EXPECT_EQ(testkit::ReadFileOrEmpty(moved), "mine");
      }
      ::unlink(path.c_str());
    }
  }
}

TEST(TempFile, MovesHandOverTheFile) {
  testkit::TempDir dir;
  auto a = TempFile::Create(dir.path(), "a-");
  auto b = TempFile::Create(dir.path(), "b-");
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string pa = a->path(), pb = b->path();
  {
    TempFile moved(std::move(*a));
    EXPECT_EQ(a->path(), "");
    a->Remove();  // the moved-from holder removes nothing
    EXPECT_TRUE(PathExists(pa));
    moved = std::move(*b);  // the assignment drops the file held before
    EXPECT_FALSE(PathExists(pa));
    EXPECT_TRUE(PathExists(pb));
  }
  EXPECT_FALSE(PathExists(pb));
}

TEST(TempFile, AdoptingAMissingPathRemovesNothing) {
  testkit::TempDir dir;
  const std::string path = dir.Join("later");
  {
    TempFile t = TempFile::Adopt(path);
    testkit::WriteFile(path, "created after");
  }
  EXPECT_TRUE(PathExists(path));
}

// A file that cannot be removed stays behind and is named in the log; a
// removed one is not mentioned. A directory under the name cannot be
// unlinked (EISDIR), whoever runs the test.
TEST(TempFile, LeftoverIsLoggedByName) {
  testkit::TempDir dir;
  const std::string file = dir.Join("lodray-asset-file");
  const std::string stuck = dir.Join("lodray-asset-dir");
  testkit::WriteFile(file, "x");
  ASSERT_EQ(::mkdir(stuck.c_str(), 0700), 0);
  testkit::StderrCapture cap;
  TempFile::Adopt(file).Remove();
  { TempFile t = TempFile::Adopt(stuck); }
  const std::string logged = cap.Finish();
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(PathExists(stuck));
  EXPECT_EQ(testkit::LogLines(logged, "tavisk-app: "),
            std::vector<std::string>{"tavisk-app: temporary file left behind: unlink " + stuck + ": is a directory"});
}

}  // namespace
}  // namespace tavisk
