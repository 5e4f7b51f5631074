// The app version read from the pinned manifest. appVersionFromText against
// the rule written out with the JSON reader's primitives: one object whose
// members named "app_version" (exactly, or without regard to case) are
// taken in order, a string replacing the value, null leaving it; any other
// kind, or a text that is not one object, gives "unknown", as does an empty
// result. readAppVersion of a file holding the text gives the same.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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

  // One file for the whole run, rewritten for each input, in a directory
  // of its own: the reader opens it by path as it would the manifest, below
  // its directory (a name through /proc would be a link out of it).
  static const struct scratch {
    std::string dir, path;
    scratch() {
      const char* tmp = ::getenv("TMPDIR");
      dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/app-version-XXXXXX";
      FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
      path = dir + "/manifest.json";
    }
    ~scratch() {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  } file;
  const std::string& path = file.path;
  static const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()));
  FUZZ_CHECK(tavisk::readAppVersion(path) == got);
  return 0;
}
