// tavisk-call's side of outside bytes: what the peer and standard input
// send, and what it prints of a peer's texts. Built with 96 KiB frames.
// - EscapeControls: no raw control but newline and tab, no C1 control,
//   line separator or bidirectional control, and valid UTF-8 whatever the
//   input; text without them passes unchanged.
// - A reply frame read from a socket through DeadlineStream and the --raw
//   RecordingReader gives what ReadFrame gives over the same bytes in
//   memory, and the recording is exactly the bytes of that frame. A
//   connection the peer keeps open without a whole frame ends in the
//   deadline; one whose deadline has passed reads nothing.
// - ReadPayload over a pipe returns exactly what was written, or the
//   frame-limit error once more than a frame's worth was; an open pipe
//   ends in the deadline.
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/deadline_stream.h"
#include "client/escape.h"
#include "client/recording_reader.h"
#include "common/context.h"
#include "common/fd.h"
#include "fuzz_check.h"
#include "ipc/frame.h"
#include "terminal_checks.h"

namespace {

namespace client = tavisk::client;
namespace ipc = tavisk::ipc;
using Clock = client::DeadlineStream::Clock;

// Long enough for any read of bytes already sent; a wait for bytes that
// never come is given the short one.
constexpr auto kPlenty = std::chrono::seconds(5);
constexpr auto kShort = std::chrono::milliseconds(1);

void checkEscape(std::string_view text) {
  const std::string out = client::EscapeControls(text);
  FUZZ_CHECK(fuzzcheck::firstUnsafe(out, "\n\t", true) == std::string_view::npos);
  FUZZ_CHECK(out.size() <= 4 * text.size());
  if (fuzzcheck::firstUnsafe(text, "\n\t", true) == std::string_view::npos) FUZZ_CHECK(out == text);
}

struct StringReader : ipc::Reader {
  std::string_view s;
  tavisk::Result<size_t> Read(char* buf, size_t len) override {
    const size_t n = std::min(len, s.size());
    std::copy_n(s.data(), n, buf);
    s.remove_prefix(n);
    return n;
  }
};

// A size up to a few KiB, or within a few bytes of the frame limit.
size_t nearLimit(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeIntegralInRange<size_t>(0, 4096);
  return ipc::MaxFrameSize - 3 + in.ConsumeIntegralInRange<size_t>(0, 6);
}

// Up to a little more than a frame: a header with any length, then a body
// of random bytes, or of one byte repeated.
std::string frameBytes(FuzzedDataProvider& in) {
  std::string s;
  const int shape = in.ConsumeIntegralInRange<int>(0, 2);
  if (shape == 0) return in.ConsumeRandomLengthString(64);
  std::string body = in.ConsumeRandomLengthString(256);
  if (shape == 2) {
    const char fill = body.empty() ? ' ' : body.back();
    body.resize(nearLimit(in), fill);
  }
  const uint32_t n = in.ConsumeBool()
                         ? static_cast<uint32_t>(body.size()) + in.ConsumeIntegralInRange<uint32_t>(0, 3) - 1
                         : in.ConsumeIntegral<uint32_t>();
  s = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  return s + body;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(n > 0);
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void checkReply(FuzzedDataProvider& in) {
  const std::string bytes = frameBytes(in);
  const bool close = in.ConsumeBool();
  const bool late = in.ConsumeIntegralInRange<int>(0, 7) == 0;

  StringReader mem;
  mem.s = bytes;
  const auto want = ipc::ReadFrame(mem);
  const size_t used = bytes.size() - mem.s.size();
  // What ReadFrame asked for beyond the bytes: an open connection then
  // waits for them.
  const bool short_of_bytes =
      !want.ok() && (tavisk::Is(want.error(), tavisk::ErrEOF) || tavisk::Is(want.error(), tavisk::ErrUnexpectedEOF));

  int sv[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) == 0);
  tavisk::UniqueFd ours(sv[0]), theirs(sv[1]);
  const int big = 1 << 20;
  (void)::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  sendAll(ours.get(), bytes);
  if (close) ::shutdown(ours.get(), SHUT_WR);

  client::DeadlineStream conn(theirs.get());
  const bool waits = !close && short_of_bytes;
  conn.SetDeadline(late ? Clock::now() - std::chrono::seconds(1) : Clock::now() + (waits ? kShort : kPlenty));
  client::RecordingReader reader(conn);
  const auto got = ipc::ReadFrame(reader);
  if (late) {
    FUZZ_CHECK(!got.ok() && tavisk::Is(got.error(), tavisk::ErrDeadlineExceeded));
    FUZZ_CHECK(reader.seen().empty());
    return;
  }
  if (waits) {
    FUZZ_CHECK(!got.ok() && tavisk::Is(got.error(), tavisk::ErrDeadlineExceeded));
    // As much as was read before the deadline: all of it, unless the
    // thread lost the processor for longer than the short wait.
    FUZZ_CHECK(std::string_view(bytes).substr(0, reader.seen().size()) == reader.seen());
    return;
  }
  FUZZ_CHECK(got.ok() == want.ok());
  if (want.ok()) {
    FUZZ_CHECK(ipc::MarshalEnvelope(*got).value() == ipc::MarshalEnvelope(*want).value());
    FUZZ_CHECK(reader.seen() == std::string_view(bytes).substr(0, used));
  } else {
    FUZZ_CHECK(got.error().message() == want.error().message());
  }
}

void checkPayload(FuzzedDataProvider& in) {
  std::string data = in.ConsumeRandomLengthString(512);
  if (in.ConsumeBool()) data.resize(nearLimit(in), 'p');
  const bool close = in.ConsumeBool();
  int p[2];
  FUZZ_CHECK(::pipe2(p, O_CLOEXEC) == 0);
  tavisk::UniqueFd r(p[0]), w(p[1]);
  FUZZ_CHECK(::fcntl(w.get(), F_SETPIPE_SZ, 1 << 20) >= 0);
  FUZZ_CHECK(::write(w.get(), data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  if (close) w.reset();
  // More than a frame ends the read at the limit, without waiting for the
  // end: a short deadline there would only race a loaded machine.
  const bool over = data.size() > ipc::MaxFrameSize;
  const auto got =
      client::ReadPayload(r.get(), Clock::now() + (close || over ? std::chrono::milliseconds(kPlenty) : kShort));
  if (over) {
    FUZZ_CHECK(!got.ok() && got.error().message().find("exceeds the frame limit") != std::string::npos);
  } else if (!close) {
    FUZZ_CHECK(!got.ok() && tavisk::Is(got.error(), tavisk::ErrDeadlineExceeded));
  } else {
    FUZZ_CHECK(got.ok() && *got == data);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: checkEscape(in.ConsumeRemainingBytesAsString()); break;
    case 2: checkReply(in); break;
    default: checkPayload(in); break;
  }
  return 0;
}
