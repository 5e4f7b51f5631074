/*
 * Checks that joinPath, cleanPath and dirPath work on strings alone. Joining drops doubled and
 * trailing slashes, resolves "." and "..", keeps a later absolute part under the earlier one, and
 * never climbs above "/", though a relative result may begin with "..". An all-empty join stays
 * empty, while cleanPath("") gives ".".
 */
#include "stage/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavisk::stage {
namespace {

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

}  // namespace
}  // namespace tavisk::stage
