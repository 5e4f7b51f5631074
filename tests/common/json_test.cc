#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavisk::json {
namespace {

// A record with one field of each kind the decoder offers.
struct Rec {
  std::string s = "keep";
  int64_t n = 7;
  std::string raw;
  std::vector<std::string> list{"old"};
};

Error DecodeRec(std::string_view text, Rec* r) {
  ObjectDecoder dec;
  dec.String("name", &r->s);
  dec.Int64("count", &r->n);
  dec.Raw("payload", &r->raw);
  dec.StringList("args", &r->list);
  return dec.DecodeText(text);
}

std::string Str(std::string_view literal) { return DecodeString(literal); }

TEST(JsonReadTest, ValidityTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"null", true},
      {" \t\r\n{} \n", true},
      {"[1,-0,0.5,-1.5e+3,2E-7,10e5]", true},
      {R"({"a":[true,false,null,"x"],"b":{}})", true},
      {"\"\\u00e9\\/\\\\\\\"\\b\\f\\n\\r\\t\"", true},
      {"\"\xff\xfe\"", true},  // invalid UTF-8 passes the scanner
      {"\"\x7f\"", true},
      {"", false},
      {"   ", false},
      {"nul", false},
      {"nulll", false},
      {"True", false},
      {"01", false},
      {"-", false},
      {"-a", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1.e3", false},
      {"1e", false},
      {"1e+", false},
      {"0x10", false},
      {"[1,]", false},
      {"[,1]", false},
      {"[1 2]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"{\"a\":1", false},
      {"[", false},
      {"\"abc", false},
      {"\"a\nb\"", false},  // raw control character in a string
      {"\"\\x41\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\", false},
      {"{} {}", false},
      {"1 2", false},
      {"[]x", false},
      {"\"a\"\"b\"", false},
      {"\xef\xbb\xbf{}", false},  // a byte order mark is not white space
      {"\v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text: " << c.text);
    EXPECT_EQ(Valid(c.text), c.ok);
    auto r = ParseOne(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
  }
}

TEST(JsonReadTest, ParseOneReportsKindAndBytesWithoutSurroundingSpace) {
  struct Case {
    std::string text;
    Kind kind;
    std::string bytes;
  };
  const Case cases[] = {
      {" null ", Kind::kNull, "null"},       {"true", Kind::kTrue, "true"},
      {"\nfalse\t", Kind::kFalse, "false"},  {" -12.5e3 ", Kind::kNumber, "-12.5e3"},
      {" \"a b\" ", Kind::kString, "\"a b\""}, {" [ 1 , 2 ] ", Kind::kArray, "[ 1 , 2 ]"},
      {"{ \"a\" : [] }\r\n", Kind::kObject, "{ \"a\" : [] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseOne(c.text);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(r->bytes, c.bytes);
  }
}

TEST(JsonReadTest, DecodeStringEscapesAndUtf8) {
  struct Case {
    std::string literal;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\u0000")", std::string(1, '\0')},
      // A surrogate pair is one code point (U+1F600).
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      // Lone or misordered surrogates become U+FFFD each.
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ud83d\n")", "\xef\xbf\xbd\n"},
      // Valid UTF-8 stays as it is.
      {"\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\"", "\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80"},
      // One U+FFFD per byte that is not part of a valid sequence.
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},             // truncated sequence
      {"\"\xe2\x82z\"", "\xef\xbf\xbd\xef\xbf\xbdz"},           // truncated, then ASCII
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong '/'
      {"\"\xe0\x80\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // overlong, 3 bytes
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\"\x80\xc3\xa9\"", "\xef\xbf\xbd\xc3\xa9"},  // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "literal: " << c.literal);
    ASSERT_TRUE(Valid(c.literal));
    EXPECT_EQ(Str(c.literal), c.want);
  }
}

TEST(JsonReadTest, DecodeInt64Range) {
  struct Case {
    std::string literal;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"1.5", false, 0},
      {"1.0", false, 0},
      {"1e3", false, 0},
      {"1E3", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    auto r = DecodeInt64(c.literal);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// "[" * depth + "]" * depth.
std::string Nested(int depth, char open = '[', char close = ']') {
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonReadTest, NestingLimit) {
  EXPECT_TRUE(Valid(Nested(kMaxDepth)));
  EXPECT_FALSE(Valid(Nested(kMaxDepth + 1)));

  // Objects count as levels too, mixed with arrays.
  std::string mixed;
  for (int i = 0; i < kMaxDepth / 2; ++i) mixed += "{\"k\":[";
  for (int i = 0; i < kMaxDepth / 2; ++i) mixed += "]}";
  EXPECT_TRUE(Valid(mixed));
  EXPECT_FALSE(Valid("[" + mixed + "]"));

  // A depth limit error names the limit; a 1 MiB text of '[' fails without
  // exhausting the stack.
  auto r = ParseOne(std::string(1 << 20, '['));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("10000"), std::string::npos) << r.error().message();
  EXPECT_FALSE(Valid(std::string(1 << 20, '{')));
  std::string members;
  for (int i = 0; i < 100000; ++i) members += "{\"a\":";
  EXPECT_FALSE(Valid(members));
}

TEST(JsonReadTest, ForEachVisitsInOrderAndStopsAtFirstError) {
  std::vector<std::string> seen;
  Error e = ForEachMember(R"( { "a" : 1 , "b\u0041" : [ 2 ] , "c" : {"d":null} } )",
                          [&](std::string key, RawValue v) -> Error {
                            seen.push_back(key + "=" + std::string(v.bytes));
                            return Error();
                          });
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "bA=[ 2 ]", "c={\"d\":null}"}));

  const Error stop = Error::New("stop");
  int calls = 0;
  e = ForEachElement("[1,2,3]", [&](RawValue) -> Error { return ++calls == 2 ? stop : Error(); });
  EXPECT_TRUE(Is(e, stop));
  EXPECT_EQ(calls, 2);

  EXPECT_FALSE(ForEachMember("[]", [](std::string, RawValue) { return Error(); }).ok());
  EXPECT_FALSE(ForEachElement("{}", [](RawValue) { return Error(); }).ok());
}

TEST(JsonDecodeTest, KeyMatching) {
  struct Case {
    std::string name;
    std::string text;
    std::string s;
    int64_t n;
    std::vector<std::string> list;
  };
  const std::vector<std::string> old{"old"};
  const Case cases[] = {
      {"exact", R"({"name":"a","count":3,"args":["x"]})", "a", 3, {"x"}},
      {"case-insensitive", R"({"NAME":"a","Count":3,"ARGS":["x"]})", "a", 3, {"x"}},
      // "args" and "Args" name one field: the later member wins, whichever
      // spelling it uses.
      {"later wins, exact first", R"({"args":["1"],"Args":["2"]})", "keep", 7, {"2"}},
      {"later wins, exact last", R"({"Args":["1"],"args":["2"]})", "keep", 7, {"2"}},
      {"duplicate exact", R"({"name":"a","name":"b"})", "b", 7, old},
      {"unknown keys ignored", R"({"other":{"x":[1,2]},"nam":"z","name2":1})", "keep", 7, old},
      // LONG S folds to s.
      {"long s", "{\"NAME\":\"a\",\"COUNT\":1,\"arg\xc5\xbf\":[\"q\"]}", "a", 1, {"q"}},
      {"no folding beyond ASCII", "{\"n\xc3\xa0me\":\"x\"}", "keep", 7, old},
      // null leaves a string or an integer as it is and empties a list.
      {"null fields", R"({"name":null,"count":null,"args":null})", "keep", 7, {}},
      {"null element", R"({"args":["a",null,"c"]})", "keep", 7, {"a", "", "c"}},
      {"empty object", "{}", "keep", 7, old},
      {"null record", "null", "keep", 7, old},
      {"escaped key", R"({"n\u0061me":"e"})", "e", 7, old},
      {"integer edges", R"({"count":-9223372036854775808})", "keep", INT64_MIN, old},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    Error e = DecodeRec(c.text, &r);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(r.s, c.s);
    EXPECT_EQ(r.n, c.n);
    EXPECT_EQ(r.list, c.list);
  }
}

TEST(JsonDecodeTest, KeyFoldEquals) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  const Case cases[] = {
      {"req_id", "req_id", true},   {"REQ_ID", "req_id", true},  {"Req_Id", "req_id", true},
      {"req_i", "req_id", false},   {"req_idd", "req_id", false}, {"reqid", "req_id", false},
      {"\xe2\x84\xaa" "ey", "key", true},  // KELVIN SIGN
      {"\xc5\xbf" "ocket", "socket", true},  // LONG S
      {"\xc3\xa9", "e", false},  {"", "", true},  {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " vs " + c.field);
    EXPECT_EQ(KeyFoldEquals(c.key, c.field), c.want);
  }
}

TEST(JsonDecodeTest, WrongTypeAnywhereFailsTheRead) {
  const char* cases[] = {
      R"({"name":1})",
      R"({"name":true})",
      R"({"name":["a"]})",
      R"({"count":"1"})",
      R"({"count":1.5})",
      R"({"count":1e3})",
      R"({"count":9223372036854775808})",
      R"({"count":-9223372036854775809})",
      R"({"count":false})",
      R"({"args":"a"})",
      R"({"args":{}})",
      R"({"args":["a",1]})",
      R"({"args":[["a"]]})",
      R"({"Name":"ok","NAME":2})",           // a later wrong-typed duplicate
      R"({"name":"a","count":"x","args":[]})",
      "[]",
      "\"record\"",
      "1",
      "true",
      R"({"name":"a"} x)",  // trailing text
      R"({"name":"a")",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Rec r;
    EXPECT_FALSE(DecodeRec(text, &r).ok());
  }
}

TEST(JsonDecodeTest, RawKeepsExactBytes) {
  Rec r;
  ASSERT_TRUE(DecodeRec(R"({"payload" : { "a" : [ 1, 2 ] , "b":"<\u0041>" } })", &r).ok());
  EXPECT_EQ(r.raw, R"({ "a" : [ 1, 2 ] , "b":"<\u0041>" })");
  Rec n;
  ASSERT_TRUE(DecodeRec(R"({"payload":null})", &n).ok());
  EXPECT_EQ(n.raw, "null");
  Rec s;
  ASSERT_TRUE(DecodeRec(R"({"payload":"x"})", &s).ok());
  EXPECT_EQ(s.raw, "\"x\"");
}

TEST(JsonWriteTest, EscapingTable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},  // DEL is written as itself
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xc2\x85\xc2\xa0", "\"\xc2\x85\xc2\xa0\""},  // other Unicode controls pass
      // Each byte that is not part of valid UTF-8 becomes \ufffd.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xe2\x80\xa8\xff<", R"("\u2028\ufffd\u003c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "in: " << testing::PrintToString(c.in));
    std::string out = "prefix:";
    AppendString(&out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
    EXPECT_TRUE(Valid(c.want));
  }
}

TEST(JsonWriteTest, WrittenStringsReadBack) {
  // Every byte value, alone and in a run: the written form is valid and
  // reads back to the original when the original is valid UTF-8.
  for (int b = 0; b < 0x80; ++b) {
    const std::string in(1, static_cast<char>(b));
    std::string out;
    AppendString(&out, in);
    SCOPED_TRACE(out);
    ASSERT_TRUE(Valid(out));
    EXPECT_EQ(Str(out), in);
  }
  const std::string text = "tab\there \"quoted\" <tag> & \xe2\x80\xa8 \xf0\x9f\x98\x80 \\ end";
  std::string out;
  AppendString(&out, text);
  EXPECT_EQ(Str(out), text);
}

TEST(JsonWriteTest, CompactReemission) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {R"({ "a" : "<b>" })", R"({"a":"\u003cb\u003e"})"},
      {" [ 1 ,\n\t2 , { } ,[ ] ] ", "[1,2,{},[]]"},
      {R"({"s":"  spaced  \t text "})", R"({"s":"  spaced  \t text "})"},
      // Escapes stay as written, including ones the writer would spell otherwise.
      {R"("\u003C\/\u00e9\"\\ \n")", R"("\u003C\/\u00e9\"\\ \n")"},
      {R"("\\<")", R"("\\\u003c")"},
      {R"("a\"<")", R"("a\"\u003c")"},
      {"\"&\xe2\x80\xa8\xe2\x80\xa9>\"", R"("\u0026\u2028\u2029\u003e")"},
      {"\"\xff\xc3\xa9\xe2\x82\"", R"("\ufffdé\ufffd\ufffd")"},
      {"\"\x7f\"", "\"\x7f\""},
      {"null", "null"},
      {" -1.5e+3 ", "-1.5e+3"},
      {"{\"k<\" : true}", R"({"k\u003c":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out = "x";
    Error e = AppendCompact(&out, c.raw);
    ASSERT_TRUE(e.ok()) << e.message();
    EXPECT_EQ(out, "x" + c.want);
    EXPECT_TRUE(Valid(out.substr(1)));
  }
  for (const char* bad : {"", "{", "{} {}", "[1,]", "'a'", "\"a\nb\""}) {
    SCOPED_TRACE(bad);
    std::string out = "x";
    EXPECT_FALSE(AppendCompact(&out, bad).ok());
    EXPECT_EQ(out, "x");  // nothing appended on error
  }
}

}  // namespace
}  // namespace tavisk::json
