// The backend's output on its way into a reply: both streams captured as
// the pump hands them over (chunks of any size, pieces and JSON arrays
// repeated to reach the heap buffer at 64 KiB, the large block past 1 MiB
// and the bound: Run's 4 MiB, or a smaller one), then shaped by
// ShapeOutput as Run does. The model is a plain string per stream:
// - each capture holds exactly the first bytes written up to its bound,
//   accepts every byte and is truncated exactly when more were written; a
//   capture lent a memory policy sits in a large block once it holds more
//   than the heap buffer, and a move mid-stream keeps all of it;
// - the reply is the compact form of the trimmed standard output when the
//   status is 0, that output is one JSON value and nothing of it was
//   dropped; otherwise the output record with the status, both streams
//   trimmed and the truncated flag, byte for byte.
// The standard output also goes through a LineSink, as tar's listing does:
// it hands over exactly the model's lines (split at "\n", a "\r" before it
// dropped, a last line without one at the end) up to the first that is too
// long or the one after which its callback declines more.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/exec.h"
#include "common/json.h"
#include "common/memory.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "process/sink.h"

namespace {

namespace json = tavisk::json;
using tavisk::capBuffer;

// The bound of each capture: Run's own, or one just past the heap buffer
// or the small string, or a few hundred bytes, so that short inputs reach
// it too. The large ones are drawn less often: an input that fills them
// costs milliseconds.
size_t drawBound(FuzzedDataProvider& in) {
  const int k = in.ConsumeIntegralInRange<int>(0, 31);
  if (k == 0) return static_cast<size_t>(tavisk::maxOutputBytes);
  if (k == 1) return capBuffer::kHeapCaptureBytes + 4096;
  if (k <= 3) return capBuffer::kSmallCaptureBytes + 16;
  return in.ConsumeIntegralInRange<size_t>(1, 300);
}
size_t limit = 0;  // this input's bound
// Past the bound by a little: what one input may write to one stream.
size_t maxWritten = 0;

struct Stream {
  std::string written;  // every byte written, up to maxWritten
  size_t total = 0;
};

tavisk::MemoryPolicy& policy() {
  static auto* p = new tavisk::MemoryPolicy;
  return *p;
}

// Pieces that make long outputs of one JSON value, or of white space.
const char* const kPieces[] = {" ", "\n", "1,", "\"x\",", "{\"a\":[]},", "x", "\xe2\x80\x83", "\r\n\t"};

void checkCapture(const capBuffer& b, const Stream& s, bool lent) {
  const size_t kept = std::min(s.total, limit);
  FUZZ_CHECK(b.Bytes().size() == kept);
  FUZZ_CHECK(b.Bytes() == std::string_view(s.written).substr(0, kept));
  FUZZ_CHECK(b.truncated() == (s.total > limit));
  if (lent && kept > capBuffer::kHeapCaptureBytes) FUZZ_CHECK(b.InBlock());
  if (!lent) FUZZ_CHECK(!b.InBlock());
}

// How many times a piece is written: up to a few thousand, or (less
// often, as it costs milliseconds) about a megabyte's worth and more.
size_t drawTimes(FuzzedDataProvider& in) {
  int k = in.ConsumeIntegralInRange<int>(0, 15);
  if (k > 12) k += 6;  // 2^19 to 2^21
  const size_t times = size_t{1} << k;
  return times + in.ConsumeIntegralInRange<size_t>(0, times);
}

// The lines a LineSink of `max_line` hands over for `s`, when the callback
// declines more once it has `keep` (at least 1) of them; sets *too_long
// as the sink should.
std::vector<std::string> modelLines(std::string_view s, size_t max_line, size_t keep, bool* too_long) {
  std::vector<std::string> lines;
  *too_long = false;
  while (!s.empty() && lines.size() < keep) {
    const size_t nl = s.find('\n');
    std::string_view line = s.substr(0, nl);
    if (line.size() + 1 > max_line) {
      *too_long = true;
      break;
    }
    s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

std::string record(int status, std::string_view err, std::string_view out, bool truncated) {
  std::string r = "{\"exit\":" + std::to_string(status) + ",\"stderr\":";
  json::AppendString(&r, err);
  r += ",\"stdout\":";
  json::AppendString(&r, out);
  r += truncated ? ",\"truncated\":true}" : ",\"truncated\":false}";
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const bool lent = in.ConsumeBool();
  limit = drawBound(in);
  maxWritten = limit + 4096;
  const int status = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<int>(-1, 255);
  capBuffer out(static_cast<int64_t>(limit), lent ? &policy() : nullptr);
  capBuffer err(static_cast<int64_t>(limit), lent ? &policy() : nullptr);
  Stream mo, me;
  const size_t max_line = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 80) : 4096;
  const size_t keep = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(1, 8) : SIZE_MAX;
  std::vector<std::string> lines;
  tavisk::LineSink line_sink(max_line, [&](std::string_view line) {
    lines.emplace_back(line);
    return lines.size() < keep;
  });

  while (in.remaining_bytes() > 0) {
    const uint8_t op = in.ConsumeIntegral<uint8_t>();
    capBuffer& b = (op & 1) ? err : out;
    Stream& m = (op & 1) ? me : mo;
    std::string chunk;
    size_t times = 1;
    bool array = false;
    switch ((op >> 1) % 5) {
      case 0:
      case 1: chunk = in.ConsumeRandomLengthString(256); break;
      case 2:  // a piece many times over: up to megabytes
        chunk = kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        times = drawTimes(in);
        break;
      case 3:  // one JSON array of that many elements, in white space
        chunk = "1,";
        times = drawTimes(in);
        array = true;
        break;
      default: {  // a move of the capture, as Run's buffers may be moved
        capBuffer moved(std::move(b));
        b = std::move(moved);
        continue;
      }
    }
    if (chunk.empty()) {
      FUZZ_CHECK(b.Write(chunk) == 0);
      continue;
    }
    // Written in one call when short, else in pump-sized pieces.
    const size_t room = (maxWritten - m.written.size()) / chunk.size() + 1;
    const size_t want = std::min(times, room) * chunk.size();
    std::string all = chunk;
    while (all.size() * 2 <= want) all += all;
    all += std::string_view(all).substr(0, want - all.size());
    if (array) all = " [" + all + "1]\n";
    const size_t step = times == 1 && !array ? all.size() : 65536 + chunk.size();
    for (size_t off = 0; off < all.size(); off += step) {
      const std::string_view p = std::string_view(all).substr(off, step);
      FUZZ_CHECK(b.Write(p) == p.size());
      if (&b == &out) FUZZ_CHECK(line_sink.Write(p) == p.size());
    }
    m.written += all;
    m.total += all.size();
    if (m.written.size() >= maxWritten) break;
  }
  line_sink.Finish();
  bool too_long = false;
  FUZZ_CHECK(lines == modelLines(mo.written, max_line, keep, &too_long));
  FUZZ_CHECK(line_sink.too_long() == too_long);
  checkCapture(out, mo, lent);
  checkCapture(err, me, lent);

  const std::string_view out_kept = std::string_view(mo.written).substr(0, std::min(mo.total, limit));
  const std::string_view err_kept = std::string_view(me.written).substr(0, std::min(me.total, limit));
  const std::string_view out_text = tavisk::TrimSpace(out_kept);
  const std::string_view err_text = tavisk::TrimSpace(err_kept);
  const bool out_lost = mo.total > limit;
  const bool lost = out_lost || me.total > limit;

  bool passed_json = false;
  const json::Compact reply = tavisk::ShapeOutput(status, &out, err, &passed_json);
  // Megabytes of output cost milliseconds per pass: each is made once.
  if (status == 0 && !out_text.empty() && !out_lost) {
    if (auto compact = json::Compact::From(out_text); compact.ok()) {
      FUZZ_CHECK(passed_json);
      FUZZ_CHECK(reply.text() == compact->text());
      return 0;
    }
  }
  FUZZ_CHECK(!passed_json);
  FUZZ_CHECK(reply.text() == record(status, err_text, out_text, lost));
  FUZZ_CHECK(json::ParseOne(reply.text()).ok());
  return 0;
}
