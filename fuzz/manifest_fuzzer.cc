// The install manifest reader on arbitrary bytes: only valid JSON may be
// accepted, and what it yields feeds the platform list and command match.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "stage/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = tavisk::stage::parseInstallSpec(text);
  if (!spec.ok()) {
    FUZZ_CHECK(!spec.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(tavisk::json::ParseOne(text).ok());
  const std::string platforms = tavisk::stage::availablePlatforms(spec->assets);
  FUZZ_CHECK(spec->assets.empty() == (platforms == "none"));
  for (const auto& a : spec->assets) {
    FUZZ_CHECK(platforms.find(a.os + "/" + a.arch) != std::string::npos);
    // A whole exec_path always names itself.
    FUZZ_CHECK(tavisk::stage::matchesCommand(a.exec_path, a.exec_path));
  }
  return 0;
}
