/*
 * Checks the help document and the manifest version reader. BuildHelpDoc builds the document from
 * a version string and EncodeHelpDoc turns it into compact JSON, whose bytes are compared exactly
 * against the fixed head, duration-class and kMethodsJson strings. helpHandler wraps both as an
 * ipc handler for a fixed version. readAppVersion pulls app_version out of a manifest file, falls
 * back to "unknown", and logs only when a file exists but cannot be read.
 */
#include "host/help.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/fd.h"
#include "common/json.h"
#include "stage/manifest.h"
#include "testutil/app_process.h"
#include "testutil/stderr_capture.h"

namespace tavisk {
namespace {

// The "methods" array as it must travel: compact, params sorted, "<" ">" "&"
// escaped, em dashes as UTF-8, the backslashes of the exec summary doubled.
const char kMethodsJson[] =
    R"J([{"method":"tavisk.scan","kind":"utility","summary":"One-shot scan of one or more files or directories for prompt injection, jailbreaks, homoglyph/leetspeak obfuscation, and impersonation. Returns the verdict per path. This is `tavisk scan \u003cpath\u003e...`.","params":{"path":"string (required) — file or directory path to scan, e.g. ./inbox/message.txt"},"duration":"med"},)J"
    R"J({"method":"tavisk.status","kind":"utility","summary":"Tail the HMAC-chained audit log of recent verdicts. This is `tavisk status`.","duration":"fast"},)J"
    R"J({"method":"tavisk.targets","kind":"utility","summary":"List the agent surfaces TAVISK is protecting (inbox, tool results, skill files, memory, ...). This is `tavisk targets`.","duration":"fast"},)J"
    R"J({"method":"tavisk.config","kind":"utility","summary":"Show the effective TAVISK configuration (rules, thresholds, watch targets). This is `tavisk config`.","duration":"fast"},)J"
    R"J({"method":"tavisk.version","kind":"utility","summary":"Print the TAVISK version. This is `tavisk version`.","duration":"fast"},)J"
    R"J({"method":"tavisk.exec","kind":"utility","summary":"Run any TAVISK subcommand with a verbatim argv — the full surface beyond the curated methods. Payload is {\"args\":[\u003csubcommand\u003e, ...]} with optional {\"stdin\":\"...\"}. This is how you use the blocking gates: the PreToolUse gate {\"args\":[\"scan-cmd\"],\"stdin\":\"{\\\"tool_input\\\":{\\\"command\\\":\\\"...\\\"}}\"} exits 0 (allow) or 2 (block); the PostToolUse gate {\"args\":[\"scan-result\"],\"stdin\":\"{...}\"} warns without blocking. Also reaches init/daemon/install-models/install-hooks.","params":{"args":"array (required) — verbatim argv: [\u003csubcommand\u003e, ...], e.g. [\"scan-cmd\"] or [\"scan\",\"./file\"]","stdin":"string — optional text piped to stdin (e.g. the JSON tool_input for scan-cmd/scan-result)"},"duration":"med"},)J"
    R"J({"method":"tavisk.help","kind":"utility","summary":"Print the TAVISK usage and subcommand list. This is `tavisk --help`.","duration":"fast"},)J"
    R"J({"method":"tavisk.help","kind":"meta","summary":"This document — every method with params, kind, and duration class.","duration":"fast","typical_roundtrip":"instant (local, no backend call)"}])J";

TEST(HelpDoc, EncodesExactBytes) {
  const std::string doc = EncodeHelpDoc(BuildHelpDoc("1.4.0"));
  // The head ends with the opening quote of the description, so whatever follows it is the
  // description's text.
  const std::string head = R"({"app":"io.lodray.tavisk","version":"1.4.0","description":")";
  ASSERT_EQ(doc.substr(0, head.size()), head);
  const std::string classes =
      R"(,"duration_classes":{"fast":"\u003c~1s — status or cheap call","med":"~1-5s — moderate work","slow":"~5-30s — heavy / multi-step"},"methods":)";
  const size_t at = doc.find(classes);
  ASSERT_NE(at, std::string::npos);
  // The methods array plus one closing brace ends the document, so "methods" must be the last
  // member.
  EXPECT_EQ(doc.substr(at + classes.size()), std::string(kMethodsJson) + "}");
  // The description is one plain string between the two.
  auto desc = doc.substr(head.size() - 1, at - head.size() + 1);
  // desc starts one byte back, at the description's opening quote, and stops where classes begins
  // with its comma, so it spans exactly one quoted JSON string.
  auto parsed = json::ParseOne(desc);
  ASSERT_TRUE(parsed.ok()) << desc;
  EXPECT_EQ(parsed->kind, json::Kind::kString);
  const std::string text = json::DecodeString(desc);
  // Only key phrases are checked, so the description's wording can change without breaking the
  // test.
  for (const char* must : {"runtime firewall for AI agents", "offline", "Aho-Corasick", "judge model", "recall",
                           "precision", "prompt", "jailbreak", "homoglyph/leetspeak", "impersonation"}) {
    EXPECT_NE(text.find(must), std::string::npos) << must;
  }
  EXPECT_TRUE(json::ParseOne(doc).ok());
}

TEST(HelpDoc, VersionIsEscapedLikeEveryString) {
  const std::string doc = EncodeHelpDoc(BuildHelpDoc("a\"b\\c\x01<>&"));
  EXPECT_NE(doc.find(R"("version":"a\"b\\c\u0001\u003c\u003e\u0026")"), std::string::npos);
}

TEST(HelpDoc, HandlerAnswersTheDocumentWhateverThePayload) {
  ipc::Handler h = helpHandler("2.0");
  ipc::Envelope req;
  req.Payload = R"({"anything":[1,2,3]})";
  // The payload is ignored: this odd object and the empty envelope below must produce the same
  // bytes.
  auto a = h(Context::Background(), req);
  ASSERT_TRUE(a.ok());
  ipc::Envelope empty;
  auto b = h(Context::Background(), empty);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->text(), EncodeHelpDoc(BuildHelpDoc("2.0")).text());
  EXPECT_EQ(a->text(), b->text());
  // The bytes travel as a known-compact value, so the frame writer sends
  // them as they are.
  EXPECT_TRUE(a->compact());
  EXPECT_TRUE(b->compact());
}

// The cases show the rules: the key matches in any letter case, a later duplicate wins, spaces are
// kept, and a value that is not a non-empty string gives "unknown".
TEST(ReadAppVersion, Cases) {
  testkit::TempDir dir;
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"plain", R"({"app_version":"1.4.0"})", "1.4.0"},
      {"capitals", R"({"APP_VERSION":"1.4.0"})", "1.4.0"},
      {"spaces kept", R"({"app_version":"  1.4.0 "})", "  1.4.0 "},
      {"other members", R"({"name":"x","app_version":"3","extra":{"a":[1]}})", "3"},
      {"later duplicate wins", R"({"app_version":"1","App_Version":"2"})", "2"},
      {"missing file", nullptr, "unknown"},
      {"not json", "app_version=1", "unknown"},
      {"empty file", "", "unknown"},
      {"array", "[]", "unknown"},
      {"absent", R"({"name":"x"})", "unknown"},
      {"null", R"({"app_version":null})", "unknown"},
      {"empty", R"({"app_version":""})", "unknown"},
      {"number", R"({"app_version":1})", "unknown"},
      {"object", R"({"app_version":{}})", "unknown"},
      {"whole null", "null", "unknown"},
  };
  // Capture starts before the table, so the final log check also proves the table cases logged
  // nothing.
  testkit::StderrCapture cap;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(std::string("m-") + c.name + ".json");
    // A nullptr content writes no file, which makes the "missing file" case.
    if (c.content) testkit::WriteFile(path, c.content);
    EXPECT_EQ(readAppVersion(path), c.want);
  }
  // An empty path also gives "unknown", and the five expected lines below show it logs nothing.
  EXPECT_EQ(readAppVersion(""), "unknown");
  // A file that is there but cannot be read is the one case that is logged,
  // one line each; none of them may block or be read without a bound.
  const std::string fifo = dir.Join("fifo.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string big = dir.Join("big.json");
  {
    UniqueFd fd(::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    // ftruncate makes a sparse file exactly one byte over the limit, so the size check refuses it
    // without reading any content.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(stage::kManifestLimit) + 1), 0);
  }
  const std::string zero = dir.Join("zero.json");
  // A symlink to /dev/zero is refused when opened, before any read of the endless device.
  ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
  EXPECT_EQ(readAppVersion(dir.path()), "unknown");  // a directory
  EXPECT_EQ(readAppVersion(fifo), "unknown");
  EXPECT_EQ(readAppVersion(big), "unknown");
  EXPECT_EQ(readAppVersion(zero), "unknown");
  // Named directly, /dev/zero passes the open but fails the regular-file check, which gives a
  // different log line from the symlink.
  EXPECT_EQ(readAppVersion("/dev/zero"), "unknown");
  const std::string head = "tavisk-app: app version unknown: ";
  // Exactly five lines come out, one per unreadable file, in call order, each starting with the
  // shared head.
  EXPECT_EQ(testkit::LogLines(cap.Finish(), "tavisk-app: "),
            (std::vector<std::string>{
                head + "read " + dir.path() + ": is a directory",
                head + "read " + fifo + ": not a regular file",
                head + "read " + big + ": larger than " + std::to_string(stage::kManifestLimit) + " bytes",
                head + "open " + zero + ": a symbolic link leads outside the app root",
                head + "read /dev/zero: not a regular file",
            }));
}

}  // namespace
}  // namespace tavisk
