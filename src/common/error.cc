/*
 * Defines the shared sentinel errors, each tied to its own static text, and the SysError helpers.
 * These build a fresh error from a caller's label, an optional path and the system message for an
 * errno value.
 */
#include "common/error.h"

#include <cstring>

#include "common/text.h"

namespace tavisk {

namespace {
constexpr char kEOFText[] = "EOF";
constexpr char kUnexpectedEOFText[] = "unexpected EOF";
constexpr char kCanceledText[] = "context canceled";
constexpr char kDeadlineExceededText[] = "context deadline exceeded";
constexpr char kEmptyResultText[] = "internal error: a result built from the empty error";
}  // namespace

// Each sentinel names a distinct text array, so each gets its own sentinelRep instantiation and
// hence its own identity under Is().
constinit const Error ErrEOF{Error::Sentinel<kEOFText>{}};
constinit const Error ErrUnexpectedEOF{Error::Sentinel<kUnexpectedEOFText>{}};
constinit const Error ErrCanceled{Error::Sentinel<kCanceledText>{}};
constinit const Error ErrDeadlineExceeded{Error::Sentinel<kDeadlineExceededText>{}};
constinit const Error ErrEmptyResult{Error::Sentinel<kEmptyResultText>{}};

namespace {
std::string errnoText(int errnum) {
  char buf[128];
  // GNU strerror_r returns a pointer that may or may not be buf.
  const char* s = strerror_r(errnum, buf, sizeof buf);
  // Reads from s, not buf, since the message may live outside the buffer.
  return LowerFirst(s);
}
}  // namespace

Error SysError(std::string_view what, int errnum) {
  std::string msg(what);
  msg += ": ";
  msg += errnoText(errnum);
  return Error::New(std::move(msg));
}

Error SysError(std::string_view what, std::string_view path, int errnum) {
  std::string msg(what);
  // With a path, the message reads: what, a space, the path, then ": " and the errno text.
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += errnoText(errnum);
  return Error::New(std::move(msg));
}

}  // namespace tavisk
