// The archive member name test on arbitrary listings, against the rule
// stated another way: a trimmed name is refused when it starts with "/" or
// when "/" + name + "/" holds "/../"; the first refused line decides.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "stage/place.h"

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
  tavisk::Error got = tavisk::stage::checkArchiveListing(listing);
  FUZZ_CHECK(got.message() == want);
  return 0;
}
