// The archive member name test on arbitrary listings, against the rule
// stated another way: a trimmed name is refused when it starts with "/" or
// when "/" + name + "/" holds "/../"; the first refused line decides. The
// check fed the whole listing at once, and fed the same listing in pieces
// of input-derived sizes, must reach that verdict: where the pipe reads
// cut it cannot matter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "stage/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view listing(reinterpret_cast<const char*>(data), size);
  std::string want;
  for (size_t pos = 0; pos < listing.size() && want.empty();) {
    size_t nl = std::min(listing.find('\n', pos), listing.size());
    std::string_view line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view name = tavisk::TrimSpace(line);
    if (name.empty()) continue;
    if (name.front() == '/') {
      want = "unsafe absolute path " + tavisk::Quote(name) + " in archive";
    } else if (("/" + std::string(name) + "/").find("/../") != std::string::npos) {
      want = "unsafe traversal path " + tavisk::Quote(name) + " in archive";
    }
  }
  // Inputs stay far below the 1 MiB line limit.
  tavisk::stage::listingCheck whole;
  whole.Write(listing);
  tavisk::Error got = whole.Finish();
  FUZZ_CHECK(got.message() == want);

  tavisk::stage::listingCheck check;
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(size);
  for (size_t i = 0; i < size && i < 8; ++i) x = (x ^ data[i]) * 16777619u;
  for (size_t pos = 0; pos < listing.size();) {
    x = x * 1664525u + 1013904223u;
    const size_t n = 1 + (x >> 16) % 97;
    check.Write(listing.substr(pos, n));
    pos += n;
  }
  FUZZ_CHECK(check.Finish().message() == got.message());
  return 0;
}
