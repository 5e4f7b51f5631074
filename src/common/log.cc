#include "common/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <type_traits>

#include "common/text.h"

namespace tavisk {
namespace {

// "YYYY/MM/DD HH:MM:SS " in local time into `out` (at least 32 bytes);
// returns its length.
size_t formatStamp(char* out, size_t size) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  const int n = std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
  return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

// One character of a message: its length in bytes, and whether a terminal
// could take it as a command (IsTerminalUnsafe; newline and tab too, so
// that one entry is always one line).
struct msgChar {
  size_t len = 1;
  bool unsafe = false;
  bool lone = false;  // a byte that is not part of valid UTF-8
  uint32_t cp = 0;    // the code point, or the lone byte
};

// The character at the start of `p` (not empty). A byte that is not part
// of valid UTF-8 is unsafe on its own.
msgChar charAt(std::string_view p) {
  msgChar c;
  char32_t cp = 0;
  const size_t n = DecodeUtf8(p, &cp);
  if (n == 0) {
    c.lone = true;
    c.unsafe = true;
    c.cp = static_cast<unsigned char>(p[0]);
    return c;
  }
  c.len = n;
  c.cp = cp;
  c.unsafe = IsTerminalUnsafe(cp);
  return c;
}

// Where the escaped form of a message has got to: the next byte, and the
// next secret of a URL at or after it (see common/text.h).
struct cursor {
  size_t pos = 0;
  TextSpan secret;
};

// Whether the message is written other than byte for byte: it holds an
// unsafe character or a URL's secret.
bool needsRewrite(std::string_view message, const cursor& start) {
  if (start.secret.found()) return true;
  for (size_t i = 0; i < message.size();) {
    const msgChar c = charAt(message.substr(i));
    if (c.unsafe) return true;
    i += c.len;
  }
  return false;
}

// Writes the escaped form of message[cur->pos...] into `out` until `out`
// (at least 6 bytes) is full or the message ends; advances `cur` and
// returns the bytes written. An unsafe character becomes \xNN (a C0
// control, DEL, a lone byte) or \uNNNN (a code point from U+0080 up); a
// URL's secret becomes kRedacted.
size_t escapeInto(std::string_view message, cursor* cur, char* out, size_t cap) {
  size_t n = 0;
  while (cur->pos < message.size()) {
    if (cur->pos == cur->secret.begin) {
      if (n + kRedacted.size() > cap) break;
      for (char ch : kRedacted) out[n++] = ch;
      cur->pos = cur->secret.end;
      cur->secret = NextURLSecret(message, cur->pos);
      continue;
    }
    const msgChar c = charAt(message.substr(cur->pos));
    if (!c.unsafe) {
      if (n + c.len > cap) break;
      for (size_t i = 0; i < c.len; ++i) out[n++] = message[cur->pos++];
      continue;
    }
    const bool wide = c.cp >= 0x80 && !c.lone;
    if (n + (wide ? 6 : 4) > cap) break;
    out[n++] = '\\';
    if (wide) {
      out[n++] = 'u';
      out[n++] = kHexDigits[(c.cp >> 12) & 0xf];
      out[n++] = kHexDigits[(c.cp >> 8) & 0xf];
    } else {
      out[n++] = 'x';
    }
    out[n++] = kHexDigits[(c.cp >> 4) & 0xf];
    out[n++] = kHexDigits[c.cp & 0xf];
    cur->pos += c.len;
  }
  return n;
}

// writev of all of `iov`, carrying on after short writes and EINTR; false
// when the write failed.
bool writeAllv(iovec* v, int left) {
  while (left > 0) {
    const ssize_t n = ::writev(STDERR_FILENO, v, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;  // nowhere left to report a failure
    }
    auto done = static_cast<size_t>(n);
    while (left > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --left;
    }
    if (left > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  return true;
}

// Constant-initialised and trivially destroyed: no allocation on the first
// line (which may be the fatal line of a process out of memory), and still
// usable by threads that log while the process exits.
constinit std::mutex logMutex;
static_assert(std::is_trivially_destructible_v<std::mutex>);

}  // namespace

void Log(std::string_view message) noexcept {
  // Stamp, message and newline go out in one writev: nothing is allocated,
  // so a line can still be written when memory has run out, and a line no
  // longer than a pipe's atomic size reaches a shared pipe in one piece.
  // The mutex keeps longer lines whole within the process.
  char stamp[96];
  char newline = '\n';
  const size_t stamp_len = formatStamp(stamp, sizeof stamp);
  cursor cur;
  cur.secret = NextURLSecret(message);
  std::lock_guard<std::mutex> lock(logMutex);
  if (!needsRewrite(message, cur)) {
    iovec iov[3] = {{stamp, stamp_len}, {const_cast<char*>(message.data()), message.size()}, {&newline, 1}};
    writeAllv(iov, 3);
    return;
  }
  // Text from outside (a URL, an install step's output) may hold terminal
  // commands, line breaks that would forge a line of their own, or
  // credentials. Its rewritten form goes through a buffer on the stack: a
  // line that fits goes out in one writev as above, a longer one in pieces
  // under the mutex.
  char buf[4096];
  size_t n = escapeInto(message, &cur, buf, sizeof buf);
  iovec iov[3] = {{stamp, stamp_len}, {buf, n}, {&newline, cur.pos == message.size() ? size_t{1} : size_t{0}}};
  if (!writeAllv(iov, 3)) return;
  while (cur.pos < message.size()) {
    n = escapeInto(message, &cur, buf, sizeof buf);
    iovec more[2] = {{buf, n}, {&newline, cur.pos == message.size() ? size_t{1} : size_t{0}}};
    if (!writeAllv(more, 2)) return;
  }
}

void Fatal(std::string_view message) noexcept {
  Log(message);
  ::_exit(kFatalExitStatus);
}

}  // namespace tavisk
