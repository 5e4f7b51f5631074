// The log's escaper and the verbose lines, on text from outside: method
// names, req_ids, argument vectors, error texts, URLs and paths.
// - A verbose line (CallLine, HelpLine, StageLine) is one line that holds
//   no raw control, line break, bidirectional control or invalid UTF-8,
//   and it reads back unambiguously: its quoted values, decoded, are the
//   texts it was given, in order.
// - Log writes "YYYY/MM/DD HH:MM:SS " + the message, escaped, + "\n" in
//   whatever pieces: the escaped message holds no raw control (newline
//   and tab included: one entry is one line), no C1 control, line
//   separator or bidirectional control; printable ASCII goes through
//   byte for byte and a verbose line unchanged, but for the secrets of the
//   URLs in them, which are redacted.
// Log's standard error is a memfd for the length of each call; sanitizer
// reports still go to the real one.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/common_interface_defs.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/log.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "host/verbose.h"
#include "stage/asset.h"
#include "terminal_checks.h"

namespace {

int realStderr = -1;
int capture = -1;

// What Log wrote for `message`.
std::string logged(std::string_view message) {
  if (capture < 0) {
    realStderr = ::dup(STDERR_FILENO);
    capture = ::memfd_create("log", MFD_CLOEXEC);
    FUZZ_CHECK(realStderr >= 0 && capture >= 0);
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
  }
  FUZZ_CHECK(::ftruncate(capture, 0) == 0 && ::lseek(capture, 0, SEEK_SET) == 0);
  FUZZ_CHECK(::dup2(capture, STDERR_FILENO) == STDERR_FILENO);
  tavisk::Log(message);
  FUZZ_CHECK(::dup2(realStderr, STDERR_FILENO) == STDERR_FILENO);
  struct stat st;
  FUZZ_CHECK(::fstat(capture, &st) == 0);
  std::string out(static_cast<size_t>(st.st_size), '\0');
  FUZZ_CHECK(::pread(capture, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size()));
  return out;
}

// The message part of one logged line, after checking the stamp and the
// line end.
std::string_view body(std::string_view line) {
  FUZZ_CHECK(line.size() >= 21 && line.back() == '\n');
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < 20; ++i) {
    FUZZ_CHECK(kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i]);
  }
  return line.substr(20, line.size() - 21);
}

void checkLog(std::string_view message) {
  const std::string out = logged(message);
  const std::string_view b = body(out);
  FUZZ_CHECK(fuzzcheck::firstUnsafe(b, "", false) == std::string_view::npos);
  FUZZ_CHECK(b.size() <= 4 * message.size());
  if (std::all_of(message.begin(), message.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    FUZZ_CHECK(b == tavisk::RedactURLs(message));
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the quoted value at line[*pos] (a '"'), advancing past it.
std::string unquote(std::string_view line, size_t* pos) {
  FUZZ_CHECK(*pos < line.size() && line[*pos] == '"');
  std::string out;
  size_t i = *pos + 1;
  for (;;) {
    FUZZ_CHECK(i < line.size());
    const char c = line[i++];
    if (c == '"') break;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    FUZZ_CHECK(i < line.size());
    const char e = line[i++];
    size_t digits = 0;
    switch (e) {
      case '"': out.push_back('"'); continue;
      case '\\': out.push_back('\\'); continue;
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: FUZZ_CHECK(!"an escape Quote does not write");
    }
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      FUZZ_CHECK(i < line.size());
      const int h = hexValue(line[i++]);
      FUZZ_CHECK(h >= 0);
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      tavisk::AppendUtf8(&out, static_cast<char32_t>(v));
    }
  }
  *pos = i;
  return out;
}

// The quoted values of a verbose line, decoded, in order. The line is
// words and key=value pairs split by single spaces; a value is quoted, a
// list of quoted values in brackets, or a bare word.
std::vector<std::string> quotedValues(std::string_view line) {
  std::vector<std::string> values;
  constexpr std::string_view kPrefix = "tavisk-app: ";
  FUZZ_CHECK(line.substr(0, kPrefix.size()) == kPrefix);
  size_t i = kPrefix.size();
  while (i < line.size()) {
    if (line[i] == '"') {
      values.push_back(unquote(line, &i));
    } else if (line[i] == '[') {
      ++i;
      while (line.at(i) != ']') {
        values.push_back(unquote(line, &i));
        if (line.at(i) == ' ') ++i;
      }
      ++i;
    } else {
      // A bare word or a key: letters, digits and a few marks.
      const size_t start = i;
      bool key = false;
      while (i < line.size() && line[i] != ' ' && !key) {
        const char c = line[i++];
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '=');
        key = c == '=';
      }
      FUZZ_CHECK(i > start);
      if (key) continue;  // its value follows
    }
    if (i < line.size()) {
      FUZZ_CHECK(line[i] == ' ');
      ++i;
    }
  }
  return values;
}

void checkLine(const std::string& line, const std::vector<std::string>& texts) {
  const size_t bad = fuzzcheck::firstUnsafe(line, "", true);
  if (bad != std::string_view::npos) std::fprintf(stderr, "raw at %zu of: %s\n", bad, line.c_str());
  FUZZ_CHECK(bad == std::string_view::npos);
  FUZZ_CHECK(quotedValues(line) == texts);
  const std::string out = logged(line);
  FUZZ_CHECK(body(out) == tavisk::RedactURLs(line));
}

std::vector<std::string> someTexts(FuzzedDataProvider& in, size_t max) {
  std::vector<std::string> v(in.ConsumeIntegralInRange<size_t>(0, max));
  for (auto& s : v) s = in.ConsumeRandomLengthString(24);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:  // a message of any bytes, up to several of Log's buffers long
      checkLog(in.ConsumeRemainingBytesAsString());
      break;
    case 1: {
      const std::string method = in.ConsumeRandomLengthString(32);
      const std::string req_id = in.ConsumeRandomLengthString(32);
      checkLine(tavisk::HelpLine(method, req_id), {method, req_id});
      break;
    }
    case 2: {
      const std::string method = in.ConsumeRandomLengthString(32);
      const std::string req_id = in.ConsumeRandomLengthString(32);
      tavisk::RunReport r;
      r.has_argv = in.ConsumeBool();
      if (r.has_argv) r.argv = someTexts(in, 4);
      r.stdin_bytes = in.ConsumeIntegral<uint32_t>();
      r.started = in.ConsumeBool();
      r.exited = in.ConsumeBool();
      r.exit_code = in.ConsumeIntegral<int>();
      r.term_signal = in.ConsumeIntegral<int>();
      r.duration = std::chrono::milliseconds(in.ConsumeIntegral<int64_t>());
      r.stdout_bytes = in.ConsumeIntegral<uint32_t>();
      r.stderr_bytes = in.ConsumeIntegral<uint32_t>();
      r.truncated = in.ConsumeBool();
      r.passed_json = in.ConsumeBool();
      const bool with_report = in.ConsumeBool();
      const bool failed = in.ConsumeBool();
      const std::string message = in.ConsumeRandomLengthString(64);
      const tavisk::Error failure = failed ? tavisk::Error::New(message) : tavisk::Error();
      std::vector<std::string> texts = {method, req_id};
      if (with_report && r.has_argv) texts.insert(texts.end(), r.argv.begin(), r.argv.end());
      if (failed) texts.push_back(message);
      checkLine(tavisk::CallLine(method, req_id, with_report ? &r : nullptr, failure), texts);
      break;
    }
    default: {
      using Kind = tavisk::stage::StageEvent::Kind;
      tavisk::stage::StageEvent ev;
      ev.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, static_cast<int>(Kind::kWaiting)));
      ev.url = in.ConsumeRandomLengthString(48);
      ev.path = in.ConsumeRandomLengthString(32);
      ev.exec_path = in.ConsumeRandomLengthString(32);
      ev.bytes = in.ConsumeIntegral<int64_t>();
      ev.mode = in.ConsumeIntegral<unsigned>();
      ev.args = someTexts(in, 4);
      ev.duration = std::chrono::milliseconds(in.ConsumeIntegral<int64_t>());
      // The stage lines show a URL without its secrets.
      const std::string url = tavisk::RedactURLs(ev.url);
      std::vector<std::string> texts;
      switch (ev.kind) {
        case Kind::kFetched: texts = {url}; break;
        case Kind::kUnpacked: texts = {url, ev.path, ev.exec_path}; break;
        case Kind::kPlaced:
        case Kind::kAlreadyStaged: texts = {url, ev.path}; break;
        case Kind::kInstallStep:
          texts = {ev.path};
          texts.insert(texts.end(), ev.args.begin(), ev.args.end());
          break;
        case Kind::kWaiting: texts = {ev.path}; break;  // the lock names the app root as it prints it
      }
      checkLine(tavisk::StageLine(ev), texts);
      break;
    }
  }
  return 0;
}
