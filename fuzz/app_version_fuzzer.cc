// The app version read from the pinned manifest. appVersionFromText against
// the rule written out with the JSON reader's primitives: one object whose
// members named "app_version" (exactly, or without regard to case) are
// taken in order, a string replacing the value, null leaving it; any other
// kind, or a text that is not one object, gives "unknown", as does an empty
// result. readAppVersion of a file holding the text gives the same.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/json.h"
#include "fuzz_check.h"
#include "host/help.h"

namespace json = tavisk::json;

namespace {

std::string reference(std::string_view text) {
  auto v = json::ParseOne(text);
  if (!v.ok()) return "unknown";
  if (v->kind == json::Kind::kNull) return "unknown";
  if (v->kind != json::Kind::kObject) return "unknown";
  std::string version;
  bool bad = false;
  tavisk::Error e = json::ForEachMember(v->bytes, [&](std::string key, json::RawValue m) {
    if (key != "app_version" && !json::KeyFoldEquals(key, "app_version")) return tavisk::Error();
    if (m.kind == json::Kind::kString) {
      version = json::DecodeString(m.bytes);
    } else if (m.kind != json::Kind::kNull) {
      bad = true;
    }
    return tavisk::Error();
  });
  if (e || bad || version.empty()) return "unknown";
  return version;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string got = tavisk::appVersionFromText(text);
  FUZZ_CHECK(got == reference(text));

  static const std::string path = "/tmp/tavisk-fuzz-app-version-" + std::to_string(::getpid()) + ".json";
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(text.data(), 1, text.size(), f) == text.size());
  FUZZ_CHECK(std::fclose(f) == 0);
  FUZZ_CHECK(tavisk::readAppVersion(path) == got);
  ::unlink(path.c_str());
  return 0;
}
