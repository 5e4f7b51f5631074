/*
 * Checks parseInstallSpec, which reads an install manifest from JSON, and two helpers over its
 * assets. availablePlatforms names the os/arch pairs on offer, and matchesCommand decides whether
 * an asset's exec_path serves a given command.
 */
#include "stage/manifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavisk::stage {
namespace {

TEST(InstallSpecTest, ReadingRules) {
  // Keys match regardless of case and unknown keys are skipped. A repeated key keeps its last
  // value ("tool"), and a null asset becomes an all-default asset. A null in args becomes "", and
  // a null role stays empty.
  auto spec = parseInstallSpec(R"( {"Schema": 7, "APP": "a", "version": "1", "unknown": {"x": [1]},
      "command": "tavisk", "command": "tool",
      "Assets": [null, {"OS": "linux", "arch": "amd64", "url": "u", "SHA256": "s", "unpack": "tar.gz",
                        "Exec_Path": "bin/tool", "order": -3, "args": ["a", null, "b c"], "extra": true,
                        "role": null}]} )");
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->schema, 7);
  EXPECT_EQ(spec->app, "a");
  EXPECT_EQ(spec->version, "1");
  EXPECT_EQ(spec->command, "tool");
  ASSERT_EQ(spec->assets.size(), 2u);
  const installAsset& empty = spec->assets[0];
  EXPECT_TRUE(empty.os.empty() && empty.exec_path.empty() && empty.args.empty() && empty.order == 0);
  const installAsset& a = spec->assets[1];
  EXPECT_EQ(a.os, "linux");
  EXPECT_EQ(a.arch, "amd64");
  EXPECT_EQ(a.url, "u");
  EXPECT_EQ(a.sha256, "s");
  EXPECT_EQ(a.unpack, "tar.gz");
  EXPECT_EQ(a.exec_path, "bin/tool");
  EXPECT_EQ(a.order, -3);
  EXPECT_EQ(a.args, (std::vector<std::string>{"a", "", "b c"}));
  EXPECT_EQ(a.role, "");

  // A null document is an empty manifest; a later null empties the list.
  spec = parseInstallSpec("null");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->assets.empty());
  // With a duplicate "assets" key, the later null discards the earlier list.
  spec = parseInstallSpec(R"({"assets": [{}], "assets": null})");
  ASSERT_TRUE(spec.ok());
  EXPECT_TRUE(spec->assets.empty());
}

TEST(InstallSpecTest, WrongTypesFailTheWholeRead) {
  // Each of these fails the whole parse: an empty or non-object document, trailing data, or a
  // field of the wrong JSON type. schema takes only a plain integer that fits in 64 bits, so "1",
  // 1.5, 1e2 and 2^63 all fail. One bad asset fails the parse even after a good one.
  for (const char* text : {
           "",
           "   ",
           "[]",
           "\"x\"",
           "{} {}",
           "{\"command\": 1}",
           "{\"app\": [\"x\"]}",
           "{\"schema\": \"1\"}",
           "{\"schema\": 1.5}",
           "{\"schema\": 1e2}",
           "{\"schema\": 9223372036854775808}",
           "{\"assets\": {}}",
           "{\"assets\": [1]}",
           "{\"assets\": [[]]}",
           "{\"assets\": [{\"order\": \"1\"}]}",
           "{\"assets\": [{\"args\": \"a\"}]}",
           "{\"assets\": [{\"args\": [1]}]}",
           "{\"assets\": [{\"url\": true}]}",
           "{\"assets\": [{}, {\"os\": {}}]}",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseInstallSpec(text).ok());
  }
}

TEST(InstallSpecTest, PlatformsAndCommandMatch) {
  auto mk = [](std::string os, std::string arch) {
    installAsset a;
    a.os = std::move(os);
    a.arch = std::move(arch);
    return a;
  };
  // No assets give "none". Otherwise the pairs are deduplicated and sorted bytewise, so "Linux"
  // comes before "darwin". Each is written as os/arch, an empty pair as "/", and they are joined
  // with ", ".
  EXPECT_EQ(availablePlatforms({}), "none");
  EXPECT_EQ(availablePlatforms({mk("windows", "amd64"), mk("darwin", "arm64"), mk("windows", "amd64"),
                                mk("Linux", "amd64"), mk("", "")}),
            "/, Linux/amd64, darwin/arm64, windows/amd64");

  struct Case {
    std::string exec_path, command;
    bool want;
  } cases[] = {
      {"bin/tool", "tool", true},
      {"bin/tool/", "tool", true},
      {"bin/tool", "bin/tool", true},
      {"/bin/tool", "bin/tool", false},
      {"bin/tool", "Tool", false},
      {"tool", "tool", true},
      {"", ".", true},
      {"///", "/", true},
      {"a/./", ".", true},
      {"bin/tool", "", false},
      {"", "", true},
  };
  // Matching is case-sensitive. A command matches the whole exec_path or its last element, where
  // trailing slashes are dropped, "" reads as "." and a run of slashes reads as "/". So "a/./"
  // ends in ".", and "/bin/tool" keeps its leading slash and is not "bin/tool".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exec_path + " vs " + c.command);
    EXPECT_EQ(matchesCommand(c.exec_path, c.command), c.want);
  }
}

}  // namespace
}  // namespace tavisk::stage
