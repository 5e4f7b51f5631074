// tavisk-call as a program: against the real adapter and against a scripted
// peer that answers correctly or in broken ways; plus its command line and
// the indenter as functions. The duration texts are tested where their
// parser lives (tests/common/duration_test.cc).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/escape.h"
#include "client/options.h"
#include "client/pretty_json.h"
#include "common/json.h"
#include "host/help.h"
#include "ipc/frame.h"
#include "testutil/app_process.h"
#include "testutil/client_peer.h"

namespace tavisk {
namespace {

using testkit::FakePeer;
using testkit::PeerConn;
using testkit::RunCall;
using testkit::RunResult;
using testkit::TempDir;

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again; for example Replace("{ID}{ID}", "{ID}", "x") gives "xx".
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// An invalid input returns "invalid: " and the parser's message, so a failed comparison shows why
// the text did not parse.
std::string Compact(const std::string& json) {
  std::string out;
  if (Error e = json::AppendCompact(&out, json); e) return "invalid: " + e.message();
  return out;
}

// ---- pure pieces ---------------------------------------------------------

TEST(CallArgs, OptionsAndPositionals) {
  struct Case {
    std::vector<std::string> args;
    std::string method, payload;
    // has_payload tells a payload that was given apart from none at all, since an empty payload
    // string is itself a valid argument.
    bool has_payload, raw;
  } cases[] = {
      {{"--socket", "s", "m"}, "m", "", false, false},
      {{"-socket=s", "m", "{}", "--raw"}, "m", "{}", true, true},
      // A dash and a digit is a (negative number) payload, a lone dash is
      // standard input, and after "--" everything is positional.
      {{"--socket", "s", "m", "-5"}, "m", "-5", true, false},
      {{"--socket", "s", "m", "-"}, "m", "-", true, false},
      {{"--socket", "s", "--", "--raw", "--pretty"}, "--raw", "--pretty", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Options may come before, between or after the positionals, with one or two dashes, and with
    // their value either in the next argument or after "=".
    auto opt = client::ParseCallArgs(c.args);
    ASSERT_TRUE(opt.ok()) << opt.error().message();
    EXPECT_EQ(opt->socket, "s");
    EXPECT_EQ(opt->method, c.method);
    EXPECT_EQ(opt->has_payload, c.has_payload);
    EXPECT_EQ(opt->payload, c.payload);
    EXPECT_EQ(opt->raw, c.raw);
  }
  auto t = client::ParseCallArgs({"--timeout=1m30s", "--repeat", "7", "--socket", "s", "m"});
  ASSERT_TRUE(t.ok());
  // The duration is parsed into a count and the original text is kept as well; messages such as
  // "within 200ms" quote the text as the user wrote it.
  EXPECT_EQ(t->timeout, std::chrono::seconds(90));
  EXPECT_EQ(t->timeout_text, "1m30s");
  EXPECT_EQ(t->repeat, 7);
}

// PrettyJson indents by two spaces, writes ": " after keys and keeps empty containers as "{}" and
// "[]". It drops white space outside strings and copies strings and numbers byte for byte. For
// text that is not JSON it still ends without reading past the input; for example "]]" gives each
// closing bracket its own line.
TEST(CallPretty, IndentsAndKeepsTokensExact) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"1", "1"},
      {" \"x\" ", "\"x\""},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{\"a\":1}", "{\n  \"a\": 1\n}"},
      {"{\"a\":[1,{}],\"e\":[],\"n\":null}", "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"e\": [],\n  \"n\": null\n}"},
      // Strings pass byte for byte: structural characters, escaped quotes,
      // a trailing escaped backslash, escapes and raw UTF-8.
      {"[\"{[,:]}\",\"q\\\"\",\"b\\\\\",\"\\u003c\xC3\xA9\"]",
       "[\n  \"{[,:]}\",\n  \"q\\\"\",\n  \"b\\\\\",\n  \"\\u003c\xC3\xA9\"\n]"},
      {"[[[-1.5e+3]]]", "[\n  [\n    [\n      -1.5e+3\n    ]\n  ]\n]"},
      // Not JSON (the program validates first); still no out-of-bounds read.
      {"\"abc\\", "\"abc\\"},
      {"]]", "\n]\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(client::PrettyJson(c.in), c.out);
  }
}

TEST(CallEscape, ControlCharactersAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text \\ \"quoted\" \xC3\xA9 \xE2\x80\x94", "plain text \\ \"quoted\" \xC3\xA9 \xE2\x80\x94"},
      {"line\nnext\ttab", "line\nnext\ttab"},
      {"\x1b]0;title\x07\r\x7f", "\\x1b]0;title\\x07\\x0d\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"c1 \xC2\x9b"
       "31m \xC2\x85",
       "c1 \\u009b31m \\u0085"},
      {"raw \x9b byte \xFF \xC3", "raw \\x9b byte \\xff \\xc3"},
      // Line and paragraph separators and the bidirectional controls; the
      // characters beside them (U+2027, U+202F, U+2065) pass.
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9"
       "c\xE2\x80\xAE"
       "exe.txt\xE2\x80\xAC",
       "a\\u2028b\\u2029c\\u202eexe.txt\\u202c"},
      {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C",
       "\\u202a\\u202d\\u2066\\u2069\\u200e\\u200f\\u061c"},
      {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(client::EscapeControls(c.in), c.out);
  }
}

// ---- against a scripted peer -------------------------------------------

// A script that reads one request, answers with the frame body that `body`
// builds from it, and waits for the client to go.
FakePeer::Script Answer(std::function<std::string(const ipc::Envelope&)> body) {
  // The request is stored in seen so that the test can check it after Stop. The peer then waits
  // for the client to leave, so the client's result comes from the reply and not from an early end
  // of the connection.
  return [body](PeerConn& conn, std::vector<ipc::Envelope>* seen) {
    auto req = conn.ReadRequest();
    if (!req.ok()) return;
    seen->push_back(*req);
    (void)conn.SendBody(body(*req));
    conn.WaitClosed();
  };
}

// Answers with `bytes` as they are; then waits for the client to go, or
// with `then_close` closes the connection at once.
FakePeer::Script AnswerRaw(const std::string& bytes, bool then_close = false) {
  // The bytes go out without a frame header being added, which lets a case send a bad header. With
  // then_close the peer closes right away, ending the stream in the middle of a frame.
  return [bytes, then_close](PeerConn& conn, std::vector<ipc::Envelope>* seen) {
    auto req = conn.ReadRequest();
    if (!req.ok()) return;
    seen->push_back(*req);
    (void)conn.SendRaw(bytes);
    if (!then_close) conn.WaitClosed();
  };
}

// Reads the request and never answers; returns when the client has gone.
FakePeer::Script Silent() {
  // With nothing sent back, only the client's own timeout can end the call.
  return [](PeerConn& conn, std::vector<ipc::Envelope>* seen) {
    auto req = conn.ReadRequest();
    if (req.ok()) seen->push_back(*req);
    conn.WaitClosed();
  };
}

// A reply body with the request's id and `rest` appended inside the object.
std::function<std::string(const ipc::Envelope&)> Body(std::string type, std::string rest) {
  // rest starts with a comma when it is not empty, since it is spliced in after the echoed req_id.
  return [type, rest](const ipc::Envelope& req) {
    return "{\"type\":\"" + type + "\",\"req_id\":\"" + req.ReqID + "\"" + rest + "}";
  };
}

class CallPeerTest : public ::testing::Test {
 protected:
  // Runs the client with `args` after "--socket PATH" against a peer that
  // runs `script`; the peer is stopped before this returns.
  RunResult Call(FakePeer::Script script, std::vector<std::string> args, const std::string* in = nullptr) {
    FakePeer peer(dir_.Join("peer.sock"), std::move(script));
    EXPECT_TRUE(peer.listening());
    // The socket option is put first, so each case lists only the method and its own options.
    args.insert(args.begin(), {"--socket", peer.path()});
    RunResult r = RunCall(args, in);
    // The peer is stopped before its requests and connection count are read, so its script thread
    // has finished writing them.
    peer.Stop();
    requests_ = peer.requests();
    connections_ = peer.connections();
    return r;
  }

  TempDir dir_;
  std::vector<ipc::Envelope> requests_;
  int connections_ = 0;
};

TEST_F(CallPeerTest, EveryKindOfReply) {
  // The largest frame body, exactly 1 MiB: a string payload filling it.
  auto full_frame = [](const ipc::Envelope& req) {
    // The head, the filler and the closing quote and brace (2 bytes) add up to exactly
    // MaxFrameSize, the largest body the client must accept.
    std::string head = "{\"type\":\"reply\",\"req_id\":\"" + req.ReqID + "\",\"payload\":\"";
    return head + std::string(ipc::MaxFrameSize - head.size() - 2, 'a') + "\"}";
  };
  // White space of every kind between the tokens, a carriage return that
  // would hide the start of the line among it, and in a string "<", a raw
  // U+2028 and a byte that is not UTF-8.
  const std::string spaced = ",\"payload\": {\"b\" :\r\n\t[1, \"x\\u0041<\xE2\x80\xA8\xFF\"]}\r ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    FakePeer::Script script;
    int status;
    std::string out;                   // exact; "{ID}" stands for the request id
    // An empty err_has demands an empty stderr; otherwise each listed fragment must appear
    // somewhere in it.
    std::vector<std::string> err_has;  // "{ID}" too; empty: stderr empty
  } cases[] = {
      // Replies: the payload in compact form, the raw body byte for byte.
      {"payload compacted",
       {"m"},
       Answer(Body("reply", spaced)),
       0,
       "{\"b\":[1,\"x\\u0041\\u003c\\u2028\\ufffd\"]}\n",
       {}},
      {"payload compacted, then indented",
       {"m", "--pretty"},
       Answer(Body("reply", spaced)),
       0,
       "{\n  \"b\": [\n    1,\n    \"x\\u0041\\u003c\\u2028\\ufffd\"\n  ]\n}\n",
       {}},
      {"raw body",
       {"m", "--raw"},
       Answer(Body("reply", spaced)),
       0,
       "{\"type\":\"reply\",\"req_id\":\"{ID}\"" + spaced + "}\n",
       {}},
      {"pretty",
       {"--pretty", "m"},
       Answer(Body("reply", ",\"payload\":{\"a\":[1,{}],\"s\":\"\\u003c\\\"}\"}")),
       0,
       "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"s\": \"\\u003c\\\"}\"\n}\n",
       {}},
      {"no payload", {"m"}, Answer(Body("reply", "")), 0, "", {}},
      {"null payload", {"m"}, Answer(Body("reply", ",\"payload\":null")), 0, "null\n", {}},
      {"frame of exactly 1 MiB", {"m"}, Answer(full_frame), 0, "FULL", {}},
      // Error replies.
      {"err reply",
       {"m"},
       Answer(Body("err", ",\"error\":\"boom: \\\"x\\\"\"")),
       1,
       "",
       {"tavisk-call: boom: \"x\"\n"}},
      {"err reply raw",
       {"m", "--raw"},
       Answer(Body("err", ",\"error\":\"boom\"")),
       1,
       "{\"type\":\"err\",\"req_id\":\"{ID}\",\"error\":\"boom\"}\n",
       {"tavisk-call: boom\n"}},
      {"err without message", {"m"}, Answer(Body("err", "")), 1, "", {"err reply without an error message"}},
      // A hostile backend's stderr in the message: escape sequences and
      // carriage returns never reach the terminal as they are.
      {"err reply with control characters",
       {"m"},
       Answer(Body("err", ",\"error\":\"a\\u001b[2J\\rb\\u0007\\u009bc\\nd\\te\"")),
       1,
       "",
       {"tavisk-call: a\\x1b[2J\\x0db\\x07\\u009bc\nd\te\n"}},
      {"err reply with a bidirectional override and a line separator",
       {"m"},
       Answer(Body("err", ",\"error\":\"cannot open \\u202etxt.exe\\u2028\\u2066x\"")),
       1,
       "",
       {"tavisk-call: cannot open \\u202etxt.exe\\u2028\\u2066x\n"}},
      // Broken peers: exit 2, nothing on standard output.
      {"frame over the limit",
       {"m"},
       AnswerRaw(std::string("\x00\x10\x00\x01", 4)),
       2,
       "",
       {"tavisk-call: bad reply to request {ID}: ipc: frame exceeds max size\n"}},
      {"zero-length frame", {"m"}, AnswerRaw(std::string(4, '\0')), 2, "", {"ipc: zero-length frame"}},
      {"malformed body",
       {"m"},
       Answer([](const ipc::Envelope&) { return std::string("{\"type\":\"reply\","); }),
       2,
       "",
       {"ipc: unmarshal envelope: json: unexpected end of input"}},
      {"body not an object",
       {"m"},
       Answer([](const ipc::Envelope&) { return std::string("[1]"); }),
       2,
       "",
       {"ipc: unmarshal envelope"}},
      {"body null",
       {"m"},
       Answer([](const ipc::Envelope&) { return std::string("null"); }),
       2,
       "",
       {"unexpected envelope of type \"\""}},
      {"closed without reply",
       {"m"},
       AnswerRaw("", true),
       2,
       "",
       {"tavisk-call: connection closed without a reply to request {ID}\n"}},
      {"closed inside the header", {"m"}, AnswerRaw(std::string("\x00\x00", 2), true), 2, "", {"unexpected EOF"}},
      {"closed inside the body",
       {"m"},
       AnswerRaw(std::string("\x00\x00\x00\x0a{\"t", 7), true),
       2,
       "",
       {"ipc: read body: unexpected EOF"}},
      {"reply for another id",
       {"m"},
       Answer([](const ipc::Envelope&) {
         return std::string("{\"type\":\"reply\",\"req_id\":\"someone-else\",\"payload\":1}");
       }),
       2,
       "",
       {"tavisk-call: reply carries request id \"someone-else\", want \"{ID}\"\n"}},
      {"another id, quoted as it is shown",
       {"m"},
       Answer([](const ipc::Envelope&) { return std::string("{\"type\":\"reply\",\"req_id\":\"x\\u001b[2J\\ny\"}"); }),
       2,
       "",
       {"reply carries request id \"x\\x1b[2J\\ny\", want \"{ID}\"\n"}},
      {"envelope of another type",
       {"m"},
       Answer(Body("req", ",\"method\":\"m\"")),
       2,
       "",
       {"unexpected envelope of type \"req\" in answer to request {ID}"}},
      {"no reply in time",
       {"--timeout", "200ms", "m"},
       Silent(),
       2,
       "",
       {"tavisk-call: no reply to request {ID} within 200ms\n"}},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Call(c.script, c.args);
    // Every case, even a broken peer, must have sent exactly one request of type "req" with method
    // "m". No payload argument was given, so the payload field is empty.
    ASSERT_EQ(requests_.size(), 1u);
    const ipc::Envelope& req = requests_[0];
    EXPECT_EQ(req.Type, "req");
    EXPECT_EQ(req.Method, "m");
    EXPECT_EQ(req.Payload, "");
    EXPECT_FALSE(req.ReqID.empty());
    // Status 0 is a reply, 1 an err reply, and 2 a reply that is broken, missing, late or for
    // another request.
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out == "FULL") {
      // The whole string payload, quotes included, and a newline.
      const std::string body = full_frame(req);
      ASSERT_EQ(body.size(), ipc::MaxFrameSize);
      // 10 is the length of "payload": with its quotes and colon; the expected stdout is the
      // quoted string that follows it, without the final brace, plus a newline.
      const size_t at = body.find("\"payload\":") + 10;
      EXPECT_TRUE(r.out == body.substr(at, body.size() - at - 1) + "\n") << r.out.size() << " bytes";
    } else {
      EXPECT_EQ(r.out, Replace(c.out, "{ID}", req.ReqID));
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& want : c.err_has) {
      EXPECT_NE(r.err.find(Replace(want, "{ID}", req.ReqID)), std::string::npos) << r.err;
    }
  }
}

// The client checks and compacts the payload before sending it and escapes "<" and ">" the way the
// adapter does. "-" reads the payload from stdin, and "-5" is taken as a negative-number payload
// even when options follow it.
TEST_F(CallPeerTest, RequestAsSent) {
  std::string stdin_text = "  {\"x\": [1, 2],\n \"s\": \"a b\"}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const std::string* in;
    std::string payload;  // as the peer receives it
  } cases[] = {
      // Sent compacted, with the adapter's escaping.
      {"argument", {"m", "{ \"q\" : \"<x>\" }"}, nullptr, "{\"q\":\"\\u003cx\\u003e\"}"},
      {"standard input", {"m", "-"}, &stdin_text, "{\"x\":[1,2],\"s\":\"a b\"}"},
      {"negative number, options after the method", {"m", "-5", "--timeout=5s"}, nullptr, "-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Call(Answer(Body("reply", ",\"payload\":true")), c.args, c.in);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "true\n");
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].Type, "req");
    EXPECT_EQ(requests_[0].Method, "m");
    EXPECT_EQ(requests_[0].Payload, c.payload);
  }
}

TEST_F(CallPeerTest, RefusedPayloadSendsNothing) {
  const std::string bad_in = "{\"a\":";
  // This is only white space, but it is one byte longer than a frame, so it is refused by size
  // while being read, before any parse.
  const std::string huge_in(ipc::MaxFrameSize + 1, ' ');  // too long even to read
  // Valid JSON, but the request envelope around it would pass the limit.
  const std::string big_in = "\"" + std::string(ipc::MaxFrameSize - 10, 'z') + "\"";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const std::string* in;
    std::string err_has;
  } cases[] = {
      {"not JSON", {"m", "{bad"}, nullptr, "tavisk-call: invalid JSON payload: json: invalid character 'b'"},
      {"empty", {"m", ""}, nullptr, "invalid JSON payload: json: unexpected end of input"},
      {"trailing text", {"m", "{} x"}, nullptr, "invalid JSON payload: json: invalid character 'x' after"},
      {"bare word", {"m", "hello"}, nullptr, "invalid JSON payload"},
      {"standard input not JSON", {"m", "-"}, &bad_in, "invalid JSON payload"},
      {"standard input over the limit", {"m", "-"}, &huge_in, "exceeds the frame limit of 1048576 bytes"},
      {"request over the limit", {"m", "-"}, &big_in, "the request exceeds the frame limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Call(Answer(Body("reply", "")), c.args, c.in);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("tavisk-call: ", 0), 0u) << r.err;
    // connections_ of 0 shows that every refusal happens before the client connects.
    EXPECT_EQ(connections_, 0) << "the client connected before refusing";
  }
}

// With --repeat 3, three requests go out on one connection. An err reply in the middle gives
// status 1 but the run goes on; a reply with the wrong id ends it at once with status 2, after
// only two requests.
TEST_F(CallPeerTest, RepeatOnOneConnection) {
  // Answers every request until the client closes: request k gets {"n":k},
  // except that `bad` (1-based) gets the reply that `bad_body` builds.
  auto script = [](int bad, std::function<std::string(const ipc::Envelope&)> bad_body) {
    return [bad, bad_body](PeerConn& conn, std::vector<ipc::Envelope>* seen) {
      for (int k = 1;; ++k) {
        auto req = conn.ReadRequest();
        if (!req.ok()) return;
        seen->push_back(*req);
        const std::string body = k == bad ? bad_body(*req)
                                          : "{\"type\":\"reply\",\"req_id\":\"" + req->ReqID +
                                                "\",\"payload\":{\"n\":" + std::to_string(k) + "}}";
        // A failed send ends the script, as the failed read above does once the client closes.
        if (conn.SendBody(body)) return;
      }
    };
  };
  // k starts at 1, so with bad set to 0 this body is never used.
  auto no_bad = [](const ipc::Envelope&) { return std::string(); };
  struct Case {
    const char* name;
    FakePeer::Script script;
    int status;
    std::string out;
    size_t sent;
    std::string err_has;
  } cases[] = {
      {"all replies", script(0, no_bad), 0, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n", 3, ""},
      {"an err reply in the middle", script(2, Body("err", ",\"error\":\"second failed\"")), 1,
       "{\"n\":1}\n{\"n\":3}\n", 3, "tavisk-call: second failed\n"},
      {"a wrong id stops at once",
       script(2, [](const ipc::Envelope&) { return std::string("{\"type\":\"reply\",\"req_id\":\"x\"}"); }), 2,
       "{\"n\":1}\n", 2, "reply carries request id \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = Call(c.script, {"--repeat", "3", "m", "[0]"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err_has.empty()) {
      EXPECT_EQ(r.err, "");
    }
    // With an empty err_has, find("") returns 0, so this check only constrains cases that name a
    // fragment.
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    ASSERT_EQ(requests_.size(), c.sent);
    for (size_t i = 0; i < requests_.size(); ++i) {
      EXPECT_EQ(requests_[i].Payload, "[0]");
      // Every pair of request ids must differ, so replies on one connection cannot be matched to
      // the wrong request.
      for (size_t j = 0; j < i; ++j) EXPECT_NE(requests_[i].ReqID, requests_[j].ReqID);
    }
  }
}

// ---- the command line and unreachable sockets ------------------------------

TEST(CallUsage, BadUsageExitsTwo) {
  // Each case fails before any connection is attempted, with status 2, nothing on stdout and the
  // "tavisk-call: " prefix. For --repeat, "0", trailing text and an overflowing number are all
  // refused.
  struct Case {
    std::vector<std::string> args;
    std::string err_has;
  } cases[] = {
      {{}, "--socket PATH is required"},
      {{"m"}, "--socket PATH is required"},
      {{"--socket", "x"}, "missing METHOD"},
      {{"--socket", "x", "a", "b", "c"}, "too many arguments"},
      {{"--bogus", "--socket", "x", "m"}, "unknown option --bogus"},
      {{"--socket"}, "option --socket needs a value"},
      {{"--socket="}, "non-empty path"},
      {{"--timeout", "5", "--socket", "x", "m"}, "option --timeout: missing unit in duration \"5\""},
      {{"--timeout", "0s", "--socket", "x", "m"}, "must be positive"},
      {{"--timeout", "2d", "--socket", "x", "m"}, "unknown unit \"d\""},
      {{"--repeat", "0", "--socket", "x", "m"}, "option --repeat: \"0\" is not a count"},
      {{"--repeat", "3x", "--socket", "x", "m"}, "option --repeat"},
      {{"--repeat", "99999999999", "--socket", "x", "m"}, "option --repeat"},
      {{"--pretty=yes", "--socket", "x", "m"}, "option --pretty takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = RunCall(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("tavisk-call: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
}

// Help wins over everything else, even when written as "-help" after a complete command line. It
// goes to stdout with status 0.
TEST(CallUsage, HelpExitsZero) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"--socket", "x", "m", "-help"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = RunCall(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, client::UsageText());
    EXPECT_EQ(r.out.rfind("Usage: tavisk-call --socket PATH", 0), 0u);
  }
}

// A missing path, a regular file that is not a socket, and a name too long for a socket address
// each end with status 2 and a message naming the cause.
TEST(CallUsage, UnreachableSocket) {
  TempDir dir;
  testkit::WriteFile(dir.Join("plain"), "");
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {dir.Join("missing.sock"), "tavisk-call: connect " + dir.Join("missing.sock") + ": no such file or directory\n"},
      {dir.Join("plain"), "tavisk-call: connect " + dir.Join("plain") + ": connection refused\n"},
      {dir.Join(std::string(120, 's')), "socket path longer than 107 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = RunCall({"--socket", c.path, "m"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

// ---- against the real adapter ----------------------------------------------

class CallAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::WriteFile(dir_.Join("manifest.json"), R"({"app_version":"9.8.7"})");
    sock_ = dir_.Join("app.sock");
    app_ = std::make_unique<testkit::AppProcess>(
        std::vector<std::string>{"--socket", sock_, "--manifest", dir_.Join("manifest.json")}, testkit::BaseEnv());
    // The socket exists once the adapter logs "listening on", so the calls below do not race its
    // start-up.
    ASSERT_TRUE(app_->WaitForStderr("listening on")) << app_->stderr_text();
  }

  RunResult Call(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", sock_});
    return RunCall(args);
  }

  TempDir dir_;
  std::string sock_;
  std::unique_ptr<testkit::AppProcess> app_;
};

TEST_F(CallAppTest, HelpRepliesWithTheDocument) {
  // The expected reply is built from the same version the manifest declares, "9.8.7".
  const std::string doc = EncodeHelpDoc(BuildHelpDoc("9.8.7"));
  RunResult r = Call({"tavisk.help"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, doc + "\n");

  // Indented, then compacted again: the same bytes, so no string changed.
  RunResult pretty = Call({"tavisk.help", "--pretty"});
  EXPECT_EQ(pretty.status, 0) << pretty.err;
  ASSERT_NE(pretty.out.find("\n  \"app\": "), std::string::npos) << pretty.out;
  // Indenting and then compacting give back the original bytes, so --pretty changed only white
  // space and no string.
  EXPECT_EQ(Compact(pretty.out), doc);

  RunResult three = Call({"--repeat", "3", "tavisk.help", "{}"});
  EXPECT_EQ(three.status, 0) << three.err;
  EXPECT_EQ(three.out, doc + "\n" + doc + "\n" + doc + "\n");
}

TEST_F(CallAppTest, UnknownMethodIsAnErrReply) {
  RunResult r = Call({"nope", "{}"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tavisk-call: method not found: nope\n");

  RunResult raw = Call({"--raw", "nope"});
  EXPECT_EQ(raw.status, 1);
  // With --raw the err envelope is printed to stdout as well as reported on stderr; the adapter's
  // request ids start with "call-".
  EXPECT_EQ(raw.out.rfind("{\"type\":\"err\",\"req_id\":\"call-", 0), 0u) << raw.out;
  EXPECT_NE(raw.out.find("\",\"error\":\"method not found: nope\"}\n"), std::string::npos) << raw.out;

  // With --repeat every err reply is reported and the status stays 1.
  RunResult three = Call({"--repeat", "3", "nope"});
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, std::string("tavisk-call: method not found: nope\n") + "tavisk-call: method not found: nope\n" +
                           "tavisk-call: method not found: nope\n");
}

}  // namespace
}  // namespace tavisk
