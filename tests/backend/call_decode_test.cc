// decodeCall: the curated and the pass-through payload shapes; then the
// pass-through decoder's two answers given in one pass: the refusal of an
// args vector that execve cannot take, and the decoded call, with the rules
// that decide between them when members repeat or fail.
#include "backend/call_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/env.h"

namespace tavisk {
namespace {

const Spec kScan{.Args = {"tavisk", "scan", "${path}"}};
const Spec kExec{.Passthrough = true};
constexpr char kShape[] = "passthrough payload must be {\"args\":[...],\"stdin\"?:\"...\"}: ";

TEST(DecodeCall, CuratedPayloads) {
  struct Case {
    const char* payload;
    ParamMap params;
    const char* stdin_text;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"path":"a b"})", {{"path", "a b"}}, ""},
      {R"({"path":null})", {{"path", ""}}, ""},
      {R"({"path":5})", {{"path", "5"}}, ""},
      {R"({"path":1e3})", {{"path", "1e3"}}, ""},
      {R"({"path":true})", {{"path", "true"}}, ""},
      {R"({"path":["a", "b"]})", {{"path", R"(["a", "b"])"}}, ""},
      {R"({"path":{"k" : 1}})", {{"path", R"({"k" : 1})"}}, ""},
      {R"({"path":"\u00e9\n"})", {{"path", "\xC3\xA9\n"}}, ""},
      {R"({"path":"f","stdin":"hello"})", {{"path", "f"}}, "hello"},
      {R"({"path":"f","stdin":7})", {{"path", "f"}}, "7"},
      {R"({"path":"f","stdin":""})", {{"path", "f"}}, ""},
      // Names match exactly: "Path" and "STDIN" are members that no
      // placeholder names, and such members are not kept.
      {R"({"Path":"f","STDIN":"x"})", {}, ""},
      {R"({"path":"a","path":"b"})", {{"path", "b"}}, ""},
      {R"({"a":1,"path":"f","b":{"c":[2]},"stdin":"in","d":null})", {{"path", "f"}}, "in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto call = decodeCall(kScan, c.payload);
    ASSERT_TRUE(call.ok()) << call.error().message();
    ASSERT_TRUE(call->Params.has_value());
    EXPECT_EQ(*call->Params, c.params);
    EXPECT_EQ(call->Stdin, c.stdin_text);
    EXPECT_TRUE(call->Args.empty());
  }
}

// With ParamsAsFlags every member reaches the vector, so every member is
// kept; a template keeps each name its placeholders use.
TEST(DecodeCall, KeptMembersFollowTheSpec) {
  const std::string payload = R"({"a":"1","path":"p","out":"o","stdin":"s"})";
  struct Case {
    const char* name;
    Spec spec;
    ParamMap params;
  } cases[] = {
      {"flags", Spec{.Args = {"tavisk"}, .ParamsAsFlags = true}, {{"a", "1"}, {"path", "p"}, {"out", "o"}}},
      {"two placeholders",
       Spec{.Args = {"tavisk", "--out=${out}", "${path}${a}x"}},
       {{"a", "1"}, {"path", "p"}, {"out", "o"}}},
      {"no placeholders", Spec{.Args = {"tavisk", "status", "${}", "$out"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = decodeCall(c.spec, payload);
    ASSERT_TRUE(call.ok()) << call.error().message();
    EXPECT_EQ(*call->Params, c.params);
    EXPECT_EQ(call->Stdin, "s");
  }
}

TEST(DecodeCall, CuratedPayloadMustBeAnObject) {
  for (const char* payload : {"[1,2]", R"("str")", "42", "true"}) {
    SCOPED_TRACE(payload);
    auto call = decodeCall(kScan, payload);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().message().rfind("payload must be a JSON object: ", 0), 0u) << call.error().message();
    EXPECT_GT(call.error().message().size(), std::string("payload must be a JSON object: ").size());
  }
}

TEST(DecodeCall, PassthroughPayloads) {
  struct Case {
    const char* payload;
    std::vector<std::string> args;
    const char* stdin_text;
  } cases[] = {
      {"", {}, ""},
      {"null", {}, ""},
      {"{}", {}, ""},
      {R"({"args":[]})", {}, ""},
      {R"({"cmd":["x"]})", {}, ""},
      {R"({"args":["scan","./file"]})", {"scan", "./file"}, ""},
      {R"({"Args":["version"]})", {"version"}, ""},
      {R"({"args":["a"],"Args":["b"]})", {"b"}, ""},
      {R"({"args":["a",null,"c"]})", {"a", "", "c"}, ""},
      {R"({"args":["scan-cmd"],"stdin":"{\"x\":1}"})", {"scan-cmd"}, R"({"x":1})"},
      {R"({"args":null,"stdin":null})", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto call = decodeCall(kExec, c.payload);
    ASSERT_TRUE(call.ok()) << call.error().message();
    EXPECT_FALSE(call->Params.has_value());
    EXPECT_EQ(call->Args, c.args);
    EXPECT_EQ(call->Stdin, c.stdin_text);
  }
  for (const char* bad : {R"({"args":"scan"})", R"({"args":["scan",1]})", R"({"stdin":7})", "[]", R"("x")", "3"}) {
    SCOPED_TRACE(bad);
    auto call = decodeCall(kExec, bad);
    ASSERT_FALSE(call.ok());
    EXPECT_EQ(call.error().message().rfind(R"(passthrough payload must be {"args":[...],"stdin"?:"..."}: )", 0), 0u)
        << call.error().message();
  }
}

// A JSON array of `n` empty strings.
std::string emptyArgs(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "\"\"" : ",\"\"";
  return s + "]";
}

TEST(PassthroughDecodeTest, RefusalAndDecodingTable) {
  // More empty arguments than the argument space holds (each takes its NUL
  // and a pointer), and one argument longer than execve takes.
  const std::string many = emptyArgs(ExecArgSpace() / (1 + sizeof(char*)) + 1);
  const std::string one_long = "[\"" + std::string(kExecMaxArgLen, 'a') + "\"]";
  struct Case {
    const char* name;
    std::string payload;
    bool too_long;
    std::vector<std::string> args;  // when neither too long nor failing
    std::string stdin_text;
    std::string error;  // after kShape; empty when the call decodes
  };
  const Case cases[] = {
      {"many arguments", R"({"args":)" + many + "}", true, {}, "", ""},
      {"one long argument", R"({"args":)" + one_long + "}", true, {}, "", ""},
      {"stdin kept beside the refusal", R"({"stdin":"in","args":)" + many + "}", true, {}, "in", ""},
      // The last non-null args decides; a null one after it empties the
      // decoded list but not the refusal.
      {"then null", R"({"args":)" + many + R"(,"args":null})", true, {}, "", ""},
      {"then short", R"({"args":)" + many + R"(,"ARGS":["a"]})", false, {"a"}, "", ""},
      {"short then long", R"({"args":["a"],"args":)" + many + "}", true, {}, "", ""},
      // A refusal wins over an error of an earlier args, not over one of stdin.
      {"bad args then long", R"({"args":7,"args":)" + many + "}", true, {}, "", ""},
      {"bad stdin",
       R"({"stdin":7,"args":)" + many + "}",
       false,
       {},
       "",
       "json: cannot read number into string field \"stdin\""},
      // An element that is not a string makes it a read error, wherever it is.
      {"long with a number",
       R"({"args":)" + many.substr(0, many.size() - 1) + ",1]}",
       false,
       {},
       "",
       "json: cannot read number into string list field \"args\""},
      {"first error wins",
       R"({"args":[true],"stdin":1})",
       false,
       {},
       "",
       "json: cannot read bool into string list field \"args\""},
      {"not an object", "[1]", false, {}, "", "json: cannot read array into an object"},
      {"not JSON", R"({"args":[)", false, {}, "", "json: unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto call = decodeCall(kExec, c.payload);
    if (!c.error.empty()) {
      ASSERT_FALSE(call.ok());
      EXPECT_EQ(call.error().message(), kShape + c.error);
      continue;
    }
    ASSERT_TRUE(call.ok()) << call.error().message();
    EXPECT_EQ(call->ArgsTooLong, c.too_long);
    EXPECT_EQ(call->Args, c.args);
    EXPECT_EQ(call->Stdin, c.stdin_text);
  }
}

TEST(PassthroughDecodeTest, EscapesCountAsOneByteAtTheLengthBound) {
  // The count never overestimates: an argument written with escapes, whose
  // escape count reaches the bound only with its NUL, is decoded and kept.
  std::string lit;
  for (size_t i = 0; i + 1 < kExecMaxArgLen; ++i) lit += "\\n";
  auto call = decodeCall(kExec, R"({"args":[")" + lit + "\"]}");
  ASSERT_TRUE(call.ok()) << call.error().message();
  EXPECT_FALSE(call->ArgsTooLong);
  EXPECT_EQ(call->Args, std::vector<std::string>{std::string(kExecMaxArgLen - 1, '\n')});
  // One more escape and it is refused.
  call = decodeCall(kExec, R"({"args":[")" + lit + "\\n\"]}");
  ASSERT_TRUE(call.ok()) << call.error().message();
  EXPECT_TRUE(call->ArgsTooLong);
}

TEST(PassthroughDecodeTest, ArgumentsOfEveryLengthDecodeExactly) {
  // Lengths on both sides of each byte of the kept list's length prefix,
  // with bytes that are escaped in the text (NUL, quote, backslash).
  std::vector<std::string> want;
  std::string payload = R"({"args":[)";
  for (size_t n : {0, 1, 127, 128, 129, 16383, 16384, 70000}) {
    std::string arg;
    std::string lit;
    for (size_t i = 0; i < n; ++i) {
      switch (i % 4) {
        case 0:
          arg += 'x';
          lit += 'x';
          break;
        case 1:
          arg += '\0';
          lit += "\\u0000";
          break;
        case 2:
          arg += '"';
          lit += "\\\"";
          break;
        default:
          arg += '\\';
          lit += "\\\\";
          break;
      }
    }
    payload += (want.empty() ? "\"" : ",\"") + lit + "\"";
    want.push_back(arg);
  }
  payload += "],\"stdin\":\"s\"}";
  auto call = decodeCall(kExec, payload);
  ASSERT_TRUE(call.ok()) << call.error().message();
  EXPECT_FALSE(call->ArgsTooLong);
  EXPECT_EQ(call->Args, want);
  EXPECT_EQ(call->Stdin, "s");
}

}  // namespace
}  // namespace tavisk
