/*
 * Table-driven tests for the JSON reader, decoder, writer, compactor and builder: each case feeds
 * a text or a value through one entry point and checks the result. Many cases also run the same
 * text through ParseOne, so the paths must agree on what is well formed and on the error message.
 * DecodeRec binds the four fields of Rec to an ObjectDecoder before DecodeText runs, and Rec's
 * defaults reveal which fields a text left alone. TwoForms builds random values in a spaced form
 * and in the compact form expected from them, which drives the compactor over thousands of seeds.
 * Death tests check that Builder aborts with a message when it is misused.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tavisk::json {
namespace {

// A record with one field of each kind the decoder offers.
struct Rec {
  // The defaults differ from anything a case decodes into, so a field a text never set still reads
  // keep, 7 and {"old"} afterwards.
  std::string s = "keep";
  int64_t n = 7;
  std::string raw;
  // The list starts non-empty so that a null in the text visibly empties it, while null leaves the
  // string and the integer untouched.
  std::vector<std::string> list{"old"};
};

// Every field is registered with a pointer into *r before DecodeText runs, because DecodeText
// fills the fields as it matches keys. The result is the decode's Error, which is ok on success.
Error DecodeRec(std::string_view text, Rec* r) {
  ObjectDecoder dec;
  dec.String("name", &r->s);
  dec.Int64("count", &r->n);
  dec.Raw("payload", &r->raw);
  dec.StringList("args", &r->list);
  return dec.DecodeText(text);
}

// The literal keeps its quotes. This helper returns a plain string with no error, so callers check
// the literal with ParseOne first.
std::string Str(std::string_view literal) { return DecodeString(literal); }

// Each text must either be one well-formed value with optional surrounding white space, or be
// rejected with a message that starts with the json: prefix.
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
    EXPECT_EQ(ParseOne(c.text).ok(), c.ok);
    auto r = ParseOne(c.text);
    EXPECT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      // rfind starting at position 0 can only match at the very start, so a result of 0 means the
      // message begins with the prefix.
      EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u) << r.error().message();
    }
  }
}

// The reported bytes cover the value alone. White space around it is trimmed, but white space
// inside a container is kept, as the array and object cases show.
TEST(JsonReadTest, ParseOneReportsKindAndBytesWithoutSurroundingSpace) {
  struct Case {
    std::string text;
    Kind kind;
    std::string bytes;
  };
  const Case cases[] = {
      {" null ", Kind::kNull, "null"},
      {"true", Kind::kTrue, "true"},
      {"\nfalse\t", Kind::kFalse, "false"},
      {" -12.5e3 ", Kind::kNumber, "-12.5e3"},
      {" \"a b\" ", Kind::kString, "\"a b\""},
      {" [ 1 , 2 ] ", Kind::kArray, "[ 1 , 2 ]"},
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
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // truncated sequence
      {"\"\xe2\x82z\"", "\xef\xbf\xbd\xef\xbf\xbdz"},                                // truncated, then ASCII
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},                                  // overlong '/'
      {"\"\xe0\x80\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong, 3 bytes
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},                  // encoded surrogate
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // beyond U+10FFFF
      {"\"\x80\xc3\xa9\"", "\xef\xbf\xbd\xc3\xa9"},                                  // stray continuation byte
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "literal: " << c.literal);
    ASSERT_TRUE(ParseOne(c.literal).ok());
    EXPECT_EQ(Str(c.literal), c.want);
  }
}

// Only plain integer literals decode. A fraction or exponent fails even when the value is whole,
// as 1.0 and 1e3 show. The range is exact at both ends: INT64_MAX and INT64_MIN pass, and one
// beyond either fails.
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
    // ASSERT rather than EXPECT, so *r is never read from a failed result.
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// "[" * depth + "]" * depth.
std::string Nested(int depth, char open = '[', char close = ']') {
  // Repeats open depth times and then close depth times, so the innermost pair sits depth levels
  // deep; for a depth of 3 this is [[[]]].
  return std::string(static_cast<size_t>(depth), open) + std::string(static_cast<size_t>(depth), close);
}

TEST(JsonReadTest, NestingLimit) {
  EXPECT_TRUE(ParseOne(Nested(kMaxDepth)).ok());
  EXPECT_FALSE(ParseOne(Nested(kMaxDepth + 1)).ok());

  // Objects count as levels too, mixed with arrays.
  std::string mixed;
  // Each round opens an object and then an array, so mixed nests two levels per round; the
  // wrapping array below adds one level on top of mixed.
  for (int i = 0; i < kMaxDepth / 2; ++i) mixed += "{\"k\":[";
  for (int i = 0; i < kMaxDepth / 2; ++i) mixed += "]}";
  EXPECT_TRUE(ParseOne(mixed).ok());
  EXPECT_FALSE(ParseOne("[" + mixed + "]").ok());

  // A depth limit error names the limit; a 1 MiB text of '[' fails without
  // exhausting the stack.
  auto r = ParseOne(std::string(1 << 20, '['));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("10000"), std::string::npos) << r.error().message();
  EXPECT_FALSE(ParseOne(std::string(1 << 20, '{')).ok());
  // Each {"a": opens an object whose member value is the next object, 100000 deep and never
  // closed. This exercises nesting through member values rather than array elements.
  std::string members;
  for (int i = 0; i < 100000; ++i) members += "{\"a\":";
  EXPECT_FALSE(ParseOne(members).ok());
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
  // The callback fails on its second call. The walker must stop there, so calls stays 2 and the
  // third element is never visited, and it must return the callback's own error so that Is matches
  // it.
  e = ForEachElement("[1,2,3]", [&](RawValue) -> Error { return ++calls == 2 ? stop : Error(); });
  EXPECT_TRUE(Is(e, stop));
  EXPECT_EQ(calls, 2);

  // Each walker accepts only its own container kind: asking for members of an array or elements of
  // an object fails.
  EXPECT_FALSE(ForEachMember("[]", [](std::string, RawValue) { return Error(); }).ok());
  EXPECT_FALSE(ForEachElement("{}", [](RawValue) { return Error(); }).ok());
}

// Records what Walk reports, one line per call.
class LogVisitor : public Visitor {
 public:
  // Key receives the key as it is written, quotes and escapes included, unlike the decoded key
  // that ForEachMember passes.
  void Key(std::string_view literal) override { log.push_back("key " + std::string(literal)); }
  void Member(RawValue v) override {
    log.push_back(std::string("member ") + KindName(v.kind) + " " + std::string(v.bytes));
  }
  void Element(RawValue v) override {
    log.push_back(std::string("element ") + KindName(v.kind) + " " + std::string(v.bytes));
  }
  // Inner reports each value one level below a top-level member or element, tagged with its
  // container's kind. Deeper levels arrive only as part of those bytes.
  void Inner(Kind container, RawValue v) override {
    log.push_back(std::string("inner ") + KindName(container) + " " + KindName(v.kind) + " " + std::string(v.bytes));
  }
  std::vector<std::string> log;
};

// For "a":[1,{"x":2}] the log reads key, inner 1, inner {"x":2}, then member: a container is
// reported after its contents. A top-level scalar and an empty object produce no calls.
TEST(JsonReadTest, WalkReportsTheTopTwoLevelsAsItReads) {
  struct Case {
    std::string text;
    std::vector<std::string> log;
    std::string error;  // ParseOne's, when the text is not well formed
  };
  const Case cases[] = {
      {R"( {"a" : [1, {"x":2}] , "b\u0041":{"c":"d","e":[3]}, "f":null} )",
       {"key \"a\"", "inner array number 1", R"(inner array object {"x":2})", R"(member array [1, {"x":2}])",
        R"(key "b\u0041")", R"(inner object string "d")", "inner object array [3]",
        R"(member object {"c":"d","e":[3]})", R"(key "f")", "member null null"},
       ""},
      {R"([ [ 1 ,2 ] , "s", {} ])",
       {"inner array number 1", "inner array number 2", "element array [ 1 ,2 ]", R"(element string "s")",
        "element object {}"},
       ""},
      {"7", {}, ""},
      {"{}", {}, ""},
      // What was read before the fault is reported; the error is ParseOne's.
      {R"({"a":1,"b":})", {R"(key "a")", "member number 1", R"(key "b")"}, "x"},
      {R"({"a":[1,2} )", {R"(key "a")", "inner array number 1", "inner array number 2"}, "x"},
      {R"({"a":1} x)", {R"(key "a")", "member number 1"}, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogVisitor visit;
    auto v = Walk(c.text, visit);
    EXPECT_EQ(visit.log, c.log);
    auto parsed = ParseOne(c.text);
    ASSERT_EQ(v.ok(), parsed.ok());
    // c.error is only tested for emptiness, so any non-empty marker such as x means a failure is
    // expected. The message itself is compared with ParseOne's below.
    EXPECT_EQ(v.ok(), c.error.empty());
    if (v.ok()) {
      EXPECT_EQ(v->kind, parsed->kind);
      EXPECT_EQ(v->bytes, parsed->bytes);
    } else {
      EXPECT_EQ(v.error().message(), parsed.error().message());
    }
  }
}

TEST(JsonDecodeTest, KeyMatching) {
  struct Case {
    std::string name;
    std::string text;
    std::string s;
    int64_t n;
    std::vector<std::string> list;
  };
  // Spells Rec's default list, for the cases where the list must stay unchanged.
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
  // Each case starts from a fresh Rec, so fields the text never sets keep their defaults, as in
  // the integer edges case where only count changes.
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

// ASCII letters match case-insensitively, and so do the Kelvin sign and long s, which fold to k
// and s. Their UTF-8 forms are longer than the ASCII letters (three bytes against one for K), so
// byte lengths need not match. Dropping or adding a character still fails (req_i, req_idd), and é
// does not equal e.
TEST(JsonDecodeTest, KeyFoldEquals) {
  struct Case {
    std::string key;
    std::string field;
    bool want;
  };
  const Case cases[] = {
      {"req_id", "req_id", true},
      {"REQ_ID", "req_id", true},
      {"Req_Id", "req_id", true},
      {"req_i", "req_id", false},
      {"req_idd", "req_id", false},
      {"reqid", "req_id", false},
      {"\xe2\x84\xaa"
       "ey",
       "key", true},  // KELVIN SIGN
      {"\xc5\xbf"
       "ocket",
       "socket", true},  // LONG S
      {"\xc3\xa9", "e", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " vs " + c.field);
    EXPECT_EQ(KeyFoldEquals(c.key, c.field), c.want);
  }
}

// A wrong type anywhere fails the whole decode, even in a duplicate after a good value or in a
// member after valid ones. Any top level other than an object fails too, except null, which
// KeyMatching accepts.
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
      R"({"Name":"ok","NAME":2})",  // a later wrong-typed duplicate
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

// Raw keeps the payload's bytes exactly, escapes and inner spacing included, and drops only the
// space around the value. A null is stored as the four letters, and a string keeps its quotes.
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
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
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
    EXPECT_TRUE(ParseOne(c.want).ok());
    EXPECT_EQ(StringSize(c.in), c.want.size());
  }
}

TEST(JsonWriteTest, WrittenStringsReadBack) {
  // Every byte value, alone and in a run: the written form is valid and
  // reads back to the original when the original is valid UTF-8.
  for (int b = 0; b < 0x80; ++b) {
    // Only bytes below 0x80 are tried alone, since each of them is valid UTF-8 by itself and must
    // round trip. A lone higher byte would read back as U+FFFD.
    const std::string in(1, static_cast<char>(b));
    std::string out;
    AppendString(&out, in);
    SCOPED_TRACE(out);
    ASSERT_TRUE(ParseOne(out).ok());
    EXPECT_EQ(Str(out), in);
  }
  // Mixes a tab, quotes, the three HTML characters, U+2028, a four-byte character and a backslash,
  // all of which must survive writing and reading.
  const std::string text = "tab\there \"quoted\" <tag> & \xe2\x80\xa8 \xf0\x9f\x98\x80 \\ end";
  std::string out;
  AppendString(&out, text);
  EXPECT_EQ(Str(out), text);
}

// White space outside strings is dropped, and escapes inside strings stay as written. Raw bytes in
// strings are rewritten by the writer's rules. In "\\<" the escaped backslash is kept and the
// following < is still escaped, so the compactor must pair each backslash with the character after
// it.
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
    EXPECT_TRUE(ParseOne(out.substr(1)).ok());
    auto compact = Compact::From(c.raw);
    ASSERT_TRUE(compact.ok());
    EXPECT_EQ(compact->text(), c.want);
  }
  // Each bad input leaves out exactly as it was. Compact::From reports the same message ParseOne
  // gives.
  for (const char* bad : {"", "{", "{} {}", "[1,]", "'a'", "\"a\nb\"", "[1] x"}) {
    SCOPED_TRACE(bad);
    std::string out = "x";
    EXPECT_FALSE(AppendCompact(&out, bad).ok());
    EXPECT_EQ(out, "x");  // nothing appended on error
    auto compact = Compact::From(bad);
    ASSERT_FALSE(compact.ok());
    EXPECT_EQ(compact.error().message(), ParseOne(bad).error().message());
  }
}

// Random values written twice by one generator: with white space between
// the tokens and string bytes as they come, and in the compact form the
// writing rules give. The compactor must turn the first into the second,
// wherever its changes fall (its copying is lazy), and leave the second as
// it is.
class TwoForms {
 public:
  // The seed fixes the generator, and mt19937's output sequence is specified by the standard, so
  // each seed yields the same value on every platform.
  explicit TwoForms(uint32_t seed) : rng_(seed) {}

  // At depth 0 the choice is 3 + rng_() % 3, one of 3, 4 or 5, so leaves are true, null or
  // strings; numbers come only from case 2, above depth 0.
  void Value(int depth) {
    Space();
    switch (depth > 0 ? rng_() % 6 : 3 + rng_() % 3) {
      case 0:
      case 1: {
        const bool object = rng_() % 2 == 0;
        Both(object ? "{" : "[");
        // Zero to three children, so an empty container comes up often.
        const size_t n = rng_() % 4;
        for (size_t k = 0; k < n; ++k) {
          if (k > 0) {
            Space();
            Both(",");
          }
          if (object) {
            Space();
            String();
            Space();
            Both(":");
          }
          // Children get depth - 1, so Value(3) nests at most three containers.
          Value(depth - 1);
        }
        Space();
        Both(object ? "}" : "]");
        break;
      }
      case 2: Both(rng_() % 2 ? "-12.5e+3" : "0"); break;
      case 3: Both(rng_() % 2 ? "true" : "null"); break;
      default: String();
    }
    Space();
  }

  // spaced collects the white space and the string bytes as they come; compact collects what the
  // compactor must produce from them. Both are complete once the outermost Value returns.
  std::string spaced, compact;

 private:
  // Structural tokens and literals are the same in both forms.
  void Both(std::string_view t) {
    spaced += t;
    compact += t;
  }
  // Only the spaced form gets white space. Two of the five choices are empty, so tokens often
  // touch.
  void Space() {
    static const char* kWs[] = {"", "", " ", "\n\t", "\r\n  "};
    spaced += kWs[rng_() % 5];
  }
  void String() {
    // (as written, compact form)
    static const std::pair<const char*, const char*> kPieces[] = {{"abc", "abc"},
                                                                  {" ", " "},
                                                                  {"<", "\\u003c"},
                                                                  {">", "\\u003e"},
                                                                  {"&", "\\u0026"},
                                                                  {"\xe2\x80\xa8", "\\u2028"},
                                                                  {"\xe2\x80\xa9", "\\u2029"},
                                                                  {"\xff", "\\ufffd"},
                                                                  {"\xe2\x82", "\\ufffd\\ufffd"},
                                                                  {"\xc3\xa9", "\xc3\xa9"},
                                                                  {"\\n", "\\n"},
                                                                  {"\\u003C", "\\u003C"},
                                                                  {"\\\"", "\\\""},
                                                                  {"\\\\", "\\\\"}};
    Both("\"");
    const size_t n = rng_() % 5;
    for (size_t k = 0; k < n; ++k) {
      const auto& [raw, want] = kPieces[rng_() % std::size(kPieces)];
      spaced += raw;
      compact += want;
    }
    Both("\"");
  }

  std::mt19937 rng_;
};

TEST(JsonCompactTest, CompactsWhereverTheChangesFall) {
  // 3000 seeds put the compactor's changes at many different offsets, which tests its lazy copying
  // at every boundary.
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    TwoForms f(seed);
    f.Value(3);
    SCOPED_TRACE(testing::PrintToString(f.spaced));
    auto c = Compact::From(f.spaced);
    ASSERT_TRUE(c.ok()) << c.error().message();
    ASSERT_EQ(c->text(), f.compact);
    std::string appended = "x";
    ASSERT_TRUE(AppendCompact(&appended, f.spaced).ok());
    ASSERT_EQ(appended, "x" + f.compact);
    // The compact form needs no change: it is taken over in place.
    std::string buffer = f.compact;
    // The pointer is taken before FromBuffer, so the check below can tell whether the result
    // reuses the buffer's storage or holds a copy.
    const char* data = buffer.data();
    auto again = Compact::FromBuffer(&buffer, buffer);
    ASSERT_TRUE(again.ok());
    ASSERT_EQ(again->text(), f.compact);
    if (f.compact.size() > 15) {  // past the small-string buffer
      ASSERT_EQ(again->text().data(), data);
    }
  }
}

TEST(JsonCompactTest, FromBufferTakesOverOnlyCompactText) {
  // Already compact: the buffer becomes the value, trimmed in place to the
  // view, with no copy of the bytes.
  const std::string value = "[\"" + std::string(100000, 'a') + "\"]";
  std::string buffer = "\xc2\xa0 " + value + " \n";
  const char* data = buffer.data();
  // The view skips the two bytes of U+00A0, which is not JSON white space, but it still holds a
  // leading space and the trailing " \n". The result begins at the buffer's original start, so the
  // value's bytes must have moved within the buffer.
  auto c = Compact::FromBuffer(&buffer, std::string_view(buffer).substr(2));
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->text(), value);
  EXPECT_EQ(c->text().data(), data);
  // Changed by compaction: built anew, the buffer left as it was.
  std::string spaced = " [1, \"<\"] ";
  c = Compact::FromBuffer(&spaced, spaced);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->text(), R"([1,"\u003c"])");
  // When the text must change, the result is a new string and the caller's buffer stays as it was.
  EXPECT_EQ(spaced, " [1, \"<\"] ");
  // Not one value: an error, the buffer left as it was.
  std::string two = "[1] [2]";
  c = Compact::FromBuffer(&two, two);
  // The first value parses, and the error comes from the second.
  EXPECT_EQ(c.error().message(), "json: invalid character '[' after the top-level value");
  EXPECT_EQ(two, "[1] [2]");
}

TEST(JsonBuilderTest, WritesCompactValues) {
  struct Case {
    std::string name;
    std::function<void(Builder&)> build;
    std::string want;
  };
  // INT64_MIN is written as -9223372036854775807 - 1 because the literal 9223372036854775808 does
  // not fit a signed 64-bit type before the minus applies.
  const Case cases[] = {
      {"scalar", [](Builder& b) { b.Int(-9223372036854775807 - 1); }, "-9223372036854775808"},
      {"empty containers",
       [](Builder& b) { b.BeginArray().BeginObject().EndObject().BeginArray().EndArray().EndArray(); }, "[{},[]]"},
      {"record",
       [](Builder& b) {
         b.BeginObject().Key("exit").Int(0).Key("s<").String("a\"<\xff\n").Key("t").Bool(true).EndObject();
       },
       R"({"exit":0,"s\u003c":"a\"\u003c\ufffd\n","t":true})"},
      {"nesting",
       [](Builder& b) {
         // Every call returns the builder, so one value can span several statements; the next line
         // continues inside the object that is still open.
         b.BeginObject().Key("a").BeginArray().String("x").BeginObject().Key("b").Bool(false).EndObject().EndArray();
         b.Key("c").BeginObject().EndObject().EndObject();
       },
       R"({"a":["x",{"b":false}],"c":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Builder b;
    c.build(b);
    // Finish is called on an rvalue, so b must not be used after it.
    Compact v = std::move(b).Finish();
    EXPECT_EQ(v.text(), c.want);
    // The builder's output must come back from the compactor unchanged, which shows the builder
    // already writes the compact form.
    auto again = Compact::From(v.text());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->text(), c.want);
  }
}

// Each block runs in a child process that must die with a message containing the given text. The
// cases are a value without a key in an object, a key in an array, EndObject after a key that has
// no value, two top-level values, and Finish on an open array.
TEST(JsonBuilderDeathTest, CallsOutOfPlaceAbort) {
  EXPECT_DEATH(
      {
        Builder b;
        b.BeginObject().String("x");
      },
      "without a key");
  EXPECT_DEATH(
      {
        Builder b;
        b.BeginArray().Key("k");
      },
      "key outside an object");
  EXPECT_DEATH(
      {
        Builder b;
        b.BeginObject().Key("k").EndObject();
      },
      "EndObject out of place");
  EXPECT_DEATH(
      {
        Builder b;
        b.Int(1).Int(2);
      },
      "second top-level value");
  EXPECT_DEATH(
      {
        Builder b;
        b.BeginArray();
        (void)std::move(b).Finish();
      },
      "before the value is complete");
}

}  // namespace
}  // namespace tavisk::json
