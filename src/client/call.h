// tavisk-call's reusable pieces, header-only so that the program stays one
// translation unit and the tests can include them: the command line, the
// duration texts of --timeout, the JSON indenter of --pretty, and a socket
// stream whose every read and write is bounded by a deadline.
//
// Everything here is either a pure function or a small value owned by one
// thread; nothing is shared.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/text.h"
#include "ipc/frame.h"

namespace tavisk::client {

inline constexpr char kProgram[] = "tavisk-call";
inline constexpr char kDefaultTimeout[] = "90s";
// The exit statuses, as UsageText lists them: a "reply", an "err" reply,
// and every other failure.
inline constexpr int kExitOk = 0;
inline constexpr int kExitErrReply = 1;
inline constexpr int kExitFailure = 2;
// --repeat is for quick load checks; the bound only keeps the count an int.
inline constexpr int64_t kMaxRepeat = INT32_MAX;

struct CallOptions {
  bool help = false;
  std::string socket;
  std::string method;
  bool has_payload = false;
  std::string payload;  // the PAYLOAD argument as given ("-" for standard input)
  std::chrono::nanoseconds timeout = std::chrono::seconds(90);
  std::string timeout_text = kDefaultTimeout;  // for messages, as the user wrote it
  bool pretty = false;
  bool raw = false;
  int64_t repeat = 1;
};

inline std::string UsageText() {
  return R"(Usage: tavisk-call --socket PATH [options] METHOD [PAYLOAD]

Sends a request envelope for METHOD to the adapter listening on the Unix
socket PATH, waits for the reply carrying the same request id and prints
its payload on standard output, followed by a newline.

PAYLOAD is one JSON value, or "-" to read it from standard input. Without
PAYLOAD the request carries no payload. A payload that is not valid JSON is
refused before anything is sent. The payload travels compacted.

Options take one or two dashes and their value after "=" or as the next
argument; they may come before or after METHOD, and "--" ends them (so a
payload such as -1 needs no "--": an argument of a dash and a digit is not
an option).

  --socket PATH       Unix socket of the adapter (required)
  --timeout DURATION  longest wait for connecting, for reading PAYLOAD from
                      standard input, and for each request (sending it and
                      receiving its reply): 500ms, 2s, 1m, 1h30m, ...
                      (default 90s)
  --pretty            print the JSON indented by two spaces
  --raw               print the whole reply envelope byte for byte as
                      received (its frame body, white space included)
                      instead of its payload; "err" replies too
  --repeat N          send N requests on one connection, one after another:
                      each is sent only when the previous reply has arrived
                      (no pipelining); every reply's id is checked and every
                      payload printed on its own line (default 1)
  -h, --help          print this help and exit

Output: the payload in the compact form the adapter writes, so a reply from
the adapter prints unchanged: no white space between tokens, and in strings
"<", ">", "&", U+2028 and U+2029 as \u escapes and bytes that are not
UTF-8 as \ufffd; nothing for a reply without payload. An "err" reply
prints its error message on standard error, with control characters,
U+2028, U+2029 and the bidirectional controls escaped.

Exit status:
  0  the reply was of type "reply"
  1  the reply was of type "err"
  2  bad usage or payload; the socket could not be reached; the connection
     closed without a reply; the peer sent a malformed, empty or oversize
     (over 1 MiB) frame, an envelope that is neither "reply" nor "err", or a
     reply carrying another request id; the timeout passed
With --repeat the status is the worst of all replies; an exit-2 failure
stops at once, since the connection can no longer be trusted.
)";
}

namespace detail {
inline bool looksLikeOption(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;  // "-" means standard input
  return !(s[1] >= '0' && s[1] <= '9');           // a negative number payload
}
}  // namespace detail

// Parses the arguments after the program name. The error's message is the
// usage problem, without the program prefix.
inline Result<CallOptions> ParseCallArgs(const std::vector<std::string>& args) {
  CallOptions opt;
  bool have_socket = false;
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (options_done || !detail::looksLikeOption(s)) {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      options_done = true;
      continue;
    }
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const std::string shown = "--" + name;
    if (name == "help" || name == "h") {
      opt.help = true;
      return opt;
    }
    if (name == "pretty" || name == "raw") {
      if (has_value) return Error::New("option " + shown + " takes no value");
      (name == "pretty" ? opt.pretty : opt.raw) = true;
      continue;
    }
    if (name != "socket" && name != "timeout" && name != "repeat") {
      return Error::New("unknown option " + s);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New("option " + shown + " needs a value");
      value = args[++i];
    }
    if (name == "socket") {
      if (value.empty()) return Error::New("option --socket needs a non-empty path");
      opt.socket = value;
      have_socket = true;
    } else if (name == "timeout") {
      auto d = ParseDuration(value);
      if (!d.ok()) return Error::Wrapf("option --timeout: ", d.error());
      if (d->count() <= 0) return Error::New("option --timeout: the duration must be positive");
      opt.timeout = *d;
      opt.timeout_text = value;
    } else {
      int64_t n = 0;
      bool ok = !value.empty() && value.size() <= 10;
      for (char c : value) {
        if (c < '0' || c > '9') ok = false;
      }
      if (ok) {
        for (char c : value) n = n * 10 + (c - '0');
      }
      if (!ok || n < 1 || n > kMaxRepeat) {
        return Error::New("option --repeat: \"" + value + "\" is not a count between 1 and " +
                          std::to_string(kMaxRepeat));
      }
      opt.repeat = n;
    }
  }
  if (!have_socket) return Error::New("--socket PATH is required");
  if (positional.empty()) return Error::New("missing METHOD");
  if (positional.size() > 2) return Error::New("too many arguments: expected METHOD [PAYLOAD]");
  opt.method = positional[0];
  if (positional.size() == 2) {
    opt.has_payload = true;
    opt.payload = positional[1];
  }
  return opt;
}

// Writes `text`, one JSON value that has already been validated, indented
// by two spaces per level with a space after each colon; empty objects and
// arrays stay "{}" and "[]". Strings, numbers and literals pass through
// byte for byte (escapes are not decoded). `sink` receives the output in
// pieces, so a deeply nested value never has to be held whole. Any input is
// safe; text that is not JSON comes out in some shape, never a crash.
template <typename Sink>
void WritePrettyJson(std::string_view text, Sink&& sink) {
  static constexpr std::string_view kSpaces = "                                                                ";  // 64
  size_t depth = 0;
  auto newline = [&] {
    sink(std::string_view("\n"));
    for (size_t left = depth * 2; left > 0;) {
      const size_t n = std::min(left, kSpaces.size());
      sink(kSpaces.substr(0, n));
      left -= n;
    }
  };
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_ws(c)) {
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      sink(text.substr(i, j - i));
      i = j;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      size_t k = i + 1;
      while (k < n && is_ws(text[k])) ++k;
      if (k < n && text[k] == close) {
        sink(c == '{' ? std::string_view("{}") : std::string_view("[]"));
        i = k + 1;
      } else {
        sink(text.substr(i, 1));
        ++depth;
        newline();
        ++i;
      }
    } else if (c == '}' || c == ']') {
      if (depth > 0) --depth;
      newline();
      sink(text.substr(i, 1));
      ++i;
    } else if (c == ',') {
      sink(std::string_view(","));
      newline();
      ++i;
    } else if (c == ':') {
      sink(std::string_view(": "));
      ++i;
    } else {
      size_t j = i + 1;
      while (j < n && !is_ws(text[j]) && std::string_view("{}[],:\"").find(text[j]) == std::string_view::npos) ++j;
      sink(text.substr(i, j - i));
      i = j;
    }
  }
}

inline std::string PrettyJson(std::string_view text) {
  std::string out;
  WritePrettyJson(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

namespace detail {
// Characters that change how the rest of a line is shown without being
// control characters: the line and paragraph separators, and the
// bidirectional marks, embeddings, overrides and isolates (U+202E shows
// "txt.exe" as "exe.txt").
inline bool isLayoutControl(char32_t cp) {
  return cp == 0x061c || cp == 0x200e || cp == 0x200f || (cp >= 0x2028 && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}
}  // namespace detail

// `text` made safe for a terminal: a peer's error message may carry a
// backend's standard error, and with it escape sequences and carriage
// returns that would move the cursor, recolour or rewrite what is shown.
// Control characters other than newline and tab (C0, DEL, and C1 written
// in UTF-8) become \xNN or \u00NN; U+2028, U+2029 and the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) become
// \uNNNN; bytes that are not valid UTF-8 \xNN; a backslash stays as it is;
// everything else passes unchanged.
inline std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n' || b == '\t' || (b >= 0x20 && b < 0x7f)) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    if (b < 0x80) {  // C0 and DEL
      out += "\\x";
      AppendHexByte(&out, b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t n = DecodeUtf8(text.substr(i), &cp);
    if (n == 0) {
      out += "\\x";
      AppendHexByte(&out, b);
      ++i;
    } else if (cp >= 0x80 && cp <= 0x9f) {  // C1: 0x9b alone starts a sequence
      out += "\\u00";
      AppendHexByte(&out, static_cast<unsigned char>(cp));
      i += n;
    } else if (detail::isLayoutControl(cp)) {
      out += "\\u";
      AppendHexByte(&out, static_cast<unsigned char>(cp >> 8));
      AppendHexByte(&out, static_cast<unsigned char>(cp & 0xff));
      i += n;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

// A descriptor read and written under a deadline: before each read or write
// it polls with the time that is left, and returns ErrDeadlineExceeded once
// the deadline has passed. The descriptor is not owned. Writes use send with
// MSG_DONTWAIT, so they never block beyond the poll and never raise SIGPIPE;
// reads use read, so standard input (a pipe, a file or a terminal) can be
// read with the same bound. One thread at a time.
class DeadlineStream : public ipc::Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineStream(int fd) : fd_(fd) {}
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      if (Error e = waitFor(POLLIN); e) return e;
      ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return SysError("read", errno);
    }
  }

  Error Write(std::string_view data) override {
    size_t off = 0;
    while (off < data.size()) {
      if (Error e = waitFor(POLLOUT); e) return e;
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off += static_cast<size_t>(n);
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
        return SysError("send", errno);
      }
    }
    return Error();
  }

 private:
  // Returns once the descriptor is ready for `events` (or in error or hung
  // up, which the following call reports), or ErrDeadlineExceeded.
  Error waitFor(short events) {
    for (;;) {
      const auto left = deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return ErrDeadlineExceeded;
      // Round up, so that the wait never ends just before the deadline and
      // spins; poll takes an int of milliseconds.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd pfd{fd_, events, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
      if (rc > 0) return Error();
      if (rc < 0 && errno != EINTR) return SysError("poll", errno);
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

// A reader that keeps a copy of every byte it passes on, so that the exact
// frame (header and body) read by ReadFrame is at hand for --raw. The copy
// is bounded by what ReadFrame reads: a header and at most MaxFrameSize.
class RecordingReader : public ipc::Reader {
 public:
  explicit RecordingReader(ipc::Reader& inner) : inner_(inner) {}
  Result<size_t> Read(char* buf, size_t len) override {
    auto n = inner_.Read(buf, len);
    if (n.ok()) seen_.append(buf, *n);
    return n;
  }
  // The bytes read since the last Reset.
  const std::string& seen() const { return seen_; }
  void Reset() { seen_.clear(); }

 private:
  ipc::Reader& inner_;
  std::string seen_;
};

}  // namespace tavisk::client
