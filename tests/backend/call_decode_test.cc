// The pass-through decoder's two answers given in one pass: the refusal of
// an args vector that execve cannot take, and the decoded call, with the
// rules that decide between them when members repeat or fail. The curated
// and common pass-through shapes are in tests/host/methods_test.cc.
#include "backend/call_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process/env.h"

namespace tavisk {
namespace {

const Spec kExec{{}, false, true};
constexpr char kShape[] = "passthrough payload must be {\"args\":[...],\"stdin\"?:\"...\"}: ";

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
      {"bad stdin", R"({"stdin":7,"args":)" + many + "}", false, {}, "",
       "json: cannot read number into string field \"stdin\""},
      // An element that is not a string makes it a read error, wherever it is.
      {"long with a number", R"({"args":)" + many.substr(0, many.size() - 1) + ",1]}", false, {}, "",
       "json: cannot read number into string list field \"args\""},
      {"first error wins", R"({"args":[true],"stdin":1})", false, {}, "",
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
        case 0: arg += 'x'; lit += 'x'; break;
        case 1: arg += '\0'; lit += "\\u0000"; break;
        case 2: arg += '"'; lit += "\\\""; break;
        default: arg += '\\'; lit += "\\\\"; break;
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
