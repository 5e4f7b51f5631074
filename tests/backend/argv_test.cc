/*
 * Tests the placeholder rule of substitute and the three ways BuildArgs builds an argument vector
 * from a base command, a Spec and a Call. substitute replaces each "${name}" with its value from a
 * ParamMap. It reports every missing name in one error, in order and with repeats. BuildArgs puts
 * the executable and the base's other elements first. It then adds either the call's own args
 * (Passthrough) or the substituted template, and with ParamsAsFlags every param as "--name value"
 * in byte order. Each table case is named through SCOPED_TRACE, so a failure shows which input
 * broke.
 */
#include "backend/argv.h"

#include <gtest/gtest.h>

namespace tavisk {
namespace {

TEST(SubstituteTest, PlaceholderRule) {
  // The names hold "${", "$" and a space, and "ref" has a value that looks like a placeholder, so
  // the cases can show that names are matched literally and that inserted values are never scanned
  // again.
  const ParamMap params = {{"a", "A"},     {"file", "r.json"}, {"empty", ""},   {"b", "B"},
                           {"x${y", "XY"}, {"ref", "${b}"},    {"sp ace", "S"}, {"$", "D"}};
  struct Case {
    std::string in;
    std::string want;  // when want_err is empty
    std::string want_err;
  };
  // "$${a}" gives "$A": the first "$" is not followed by "{", so it stays text, and the second
  // starts the placeholder; "${}${a}" likewise keeps the empty braces and replaces only "${a}".
  const Case cases[] = {
      {"plain", "plain", ""},
      {"", "", ""},
      {"${a}", "A", ""},
      {"--out=${file}", "--out=r.json", ""},
      {"${a}-${a}", "A-A", ""},
      {"${a}${b}", "AB", ""},
      {"x${empty}y", "xy", ""},
      // Not placeholders: empty braces, a plain word after "$", unclosed.
      {"${}", "${}", ""},
      {"$a", "$a", ""},
      {"${a", "${a", ""},
      {"${name and more", "${name and more", ""},
      {"$${a}", "$A", ""},
      {"${}${a}", "${}A", ""},
      // The name runs to the first "}"; the last "}" is text.
      {"${x${y}}", "XY}", ""},
      // Values are not scanned again.
      {"${ref}", "${b}", ""},
      {"${sp ace}", "S", ""},
      {"${$}", "D", ""},
      {"}${a}}", "}A}", ""},
      {"${a}-${missing}", "", "backend: missing required param(s): missing"},
      {"${m}-${m}", "", "backend: missing required param(s): m, m"},
      {"${p}${q}", "", "backend: missing required param(s): p, q"},
      {"${A}", "", "backend: missing required param(s): A"},  // names match exactly
      {"${x${z}}", "", "backend: missing required param(s): x${z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> r = substitute(c.in, params);
    // An empty want_err picks the success path; otherwise the whole message must match, prefix
    // included, with the missing names joined by ", ".
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
  }
}

// A params value of std::nullopt behaves like an empty map: text without "${...}" passes unchanged
// ("$ {x}" is not a placeholder because of the space), and any placeholder is reported missing.
TEST(SubstituteTest, AbsentParams) {
  Result<std::string> r = substitute("no placeholders $ {x}", std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "no placeholders $ {x}");
  r = substitute("${a}", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "backend: missing required param(s): a");
}

TEST(BuildArgsTest, Modes) {
  using V = std::vector<std::string>;
  struct Case {
    std::string name;
    V base;
    Spec spec;
    Call call;
    V want;
    std::string want_err;
  };
  // In template mode the first template element is kept as an argument and does not replace
  // base[0]. Passthrough ignores Args and ParamsAsFlags and copies the call's args as given,
  // "${x}" and "" included. In "flags sorted after template", params {b:2, a:1} and template
  // {"t","${a}"} give "t","1","--a","1","--b","2".
  const Case cases[] = {
      {"first template element kept", {"tavisk"}, {.Args = {"tavisk", "status"}}, {}, {"tavisk", "status"}, ""},
      {"scan",
       {"/opt/t"},
       {.Args = {"tavisk", "scan", "${path}"}},
       {ParamMap{{"path", "/a b"}}, {}, ""},
       {"tavisk", "scan", "/a b"},
       ""},
      {"fixed leading args of base", {"exe", "--quiet", "-v"}, {.Args = {"x"}}, {}, {"--quiet", "-v", "x"}, ""},
      {"template ignores call args", {"exe"}, {.Args = {"a"}}, {std::nullopt, {"zzz"}, ""}, {"a"}, ""},
      {"passthrough",
       {"exe"},
       {.Args = {"ignored ${x}"}, .ParamsAsFlags = true, .Passthrough = true},
       {ParamMap{{"k", "v"}}, {"p", "${x}", ""}, ""},
       {"p", "${x}", ""},
       ""},
      {"passthrough empty", {"exe"}, {.Passthrough = true}, {}, {}, ""},
      {"passthrough after base args", {"exe", "-q"}, {.Passthrough = true}, {std::nullopt, {"a"}, ""}, {"-q", "a"}, ""},
      {"flags sorted after template",
       {"exe"},
       {.Args = {"t", "${a}"}, .ParamsAsFlags = true},
       {ParamMap{{"b", "2"}, {"a", "1"}}, {}, ""},
       {"t", "1", "--a", "1", "--b", "2"},
       ""},
      {"flags with empty value", {"exe"}, {.ParamsAsFlags = true}, {ParamMap{{"e", ""}}, {}, ""}, {"--e", ""}, ""},
      {"flags in byte order",
       {"exe"},
       {.ParamsAsFlags = true},
       {ParamMap{{"b", "1"}, {"a", "2"}, {"B", "3"}, {"ab", "4"}, {"a\xff", "5"}, {"\xc3\xa9", "6"}, {"_", "7"}},
        {},
        ""},
       {"--B", "3", "--_", "7", "--a", "2", "--ab", "4", "--a\xff", "5", "--b", "1", "--\xc3\xa9", "6"},
       ""},
      {"flags without params", {"exe"}, {.Args = {"t"}, .ParamsAsFlags = true}, {}, {"t"}, ""},
      {"first failing element only",
       {"exe"},
       {.Args = {"ok", "${a}", "${b}"}},
       {},
       {},
       "backend: missing required param(s): a"},
      {"missing with params present",
       {"exe"},
       {.Args = {"${a}${b}"}},
       {ParamMap{{"c", "1"}}, {}, ""},
       {},
       "backend: missing required param(s): a, b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ArgVector> r = BuildArgs(c.base, c.spec, c.call);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // The executable, base[0], leads the vector.
      V want = c.want;
      // base[0] is left out of each case's want, so it is added here before comparing.
      want.insert(want.begin(), c.base[0]);
      EXPECT_EQ(r->ToVector(), want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.want_err);
    }
  }
}

}  // namespace
}  // namespace tavisk
