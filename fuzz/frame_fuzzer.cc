// ReadFrame over arbitrary bytes delivered in uneven chunks. A decoded
// envelope must survive WriteFrame and ReadFrame unchanged (the payload
// compacted), and its second encoding must equal its first.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "ipc/frame.h"

namespace {

using tavisk::ipc::Envelope;

// Hands out the input a few bytes at a time, as a socket might.
class ChunkReader : public tavisk::ipc::Reader {
 public:
  explicit ChunkReader(std::string_view data) : data_(data) {}
  tavisk::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min({len, data_.size() - pos_, 1 + pos_ % 7});
    std::copy_n(data_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class StringWriter : public tavisk::ipc::Writer {
 public:
  tavisk::Error Write(std::string_view data) override {
    out.append(data);
    return tavisk::Error();
  }
  std::string out;
};

bool sameHeader(const Envelope& a, const Envelope& b) {
  return a.Type == b.Type && a.ReqID == b.ReqID && a.Method == b.Method && a.AppID == b.AppID &&
         a.ManifestVersion == b.ManifestVersion && a.Error == b.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChunkReader r(std::string_view(reinterpret_cast<const char*>(data), size));
  auto env = tavisk::ipc::ReadFrame(r);
  if (!env.ok()) return 0;

  StringWriter w1;
  tavisk::Error err = tavisk::ipc::WriteFrame(w1, *env);
  if (err) {
    // Escaping can grow a body past the limit; nothing else may fail.
    FUZZ_CHECK(err.SameAs(tavisk::ipc::ErrFrameTooLarge));
    FUZZ_CHECK(w1.out.empty());
    return 0;
  }
  ChunkReader r2(w1.out);
  auto again = tavisk::ipc::ReadFrame(r2);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(sameHeader(*env, *again));
  std::string compact;
  if (!env->Payload.empty()) FUZZ_CHECK(!tavisk::json::AppendCompact(&compact, env->Payload));
  FUZZ_CHECK(again->Payload == compact);

  StringWriter w2;
  FUZZ_CHECK(!tavisk::ipc::WriteFrame(w2, *again));
  FUZZ_CHECK(w2.out == w1.out);
  return 0;
}
