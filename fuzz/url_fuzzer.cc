// The URL tests made before a fetch. checkURLText refuses exactly the texts
// with a control character. checkURLSyntax (through the loaded HTTP
// client's URL parser) passes every text without "://", gives the same
// answer twice, never crashes whatever the bytes, and words its refusals
// in lower case. RedactURLs changes no text without "://", gives its own
// output back unchanged, and hides a password whatever its bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "fuzz_check.h"
#include "stage/curl_loader.h"
#include "stage/url_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  bool control = false;
  for (unsigned char c : url) control = control || c < 0x20 || c == 0x7f;
  tavisk::Error text = tavisk::stage::checkURLText(url);
  FUZZ_CHECK(text.ok() == !control);
  if (!text.ok()) FUZZ_CHECK(text.message() == "invalid control character in url");

  const std::string redacted = tavisk::RedactURLs(url);
  if (url.find("://") == std::string::npos) FUZZ_CHECK(redacted == url);
  FUZZ_CHECK(tavisk::RedactURLs(redacted) == redacted);
  // The same bytes as a password, less those that end an authority.
  std::string pass;
  for (unsigned char c : url) {
    if (c > 0x20 && c != 0x7f && c != '/' && c != '?' && c != '#') pass.push_back(static_cast<char>(c));
  }
  if (!pass.empty()) {
    const std::string tail = " http://u:" + pass + "@h/x";
    const std::string hidden = tavisk::RedactURLs(url + tail);
    const std::string want = " http://u:***@h/x";
    FUZZ_CHECK(hidden.size() >= want.size() && hidden.compare(hidden.size() - want.size(), want.size(), want) == 0);
  }

  static const tavisk::stage::CurlApi* api = [] {
    auto loaded = tavisk::stage::loadCurl();
    return loaded.ok() ? *loaded : nullptr;
  }();
  if (api == nullptr || control) return 0;
  tavisk::Error syntax = tavisk::stage::checkURLSyntax(*api, url);
  if (url.find("://") == std::string::npos) FUZZ_CHECK(syntax.ok());
  if (!syntax.ok()) {
    const std::string& m = syntax.message();
    FUZZ_CHECK(!m.empty() && !(m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))));
  }
  FUZZ_CHECK(tavisk::stage::checkURLSyntax(*api, url).message() == syntax.message());
  return 0;
}
