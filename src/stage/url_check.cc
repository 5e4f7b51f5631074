#include "stage/url_check.h"

#include <memory>

namespace tavisk::stage {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && (s.size() < 2 || !(s[1] >= 'A' && s[1] <= 'Z'))) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

Error checkURLText(const std::string& url) {
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in url");
  }
  return Error();
}

Error checkURLSyntax(const CurlApi& api, const std::string& url) {
  if (url.find("://") == std::string::npos) return Error();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  if (!u) return Error::New("out of memory");
  CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::New(lowerFirst(api.url_strerror(rc)));
  return Error();
}

}  // namespace tavisk::stage
