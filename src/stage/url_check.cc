/*
 * Checks URL text for control bytes and, through libcurl's URL parser reached via CurlApi, checks
 * the syntax of URLs that name a scheme.
 */
#include "stage/url_check.h"

#include <memory>

#include "common/text.h"
#include "stage/file_digest.h"

namespace tavisk::stage {

Error checkURLText(const std::string& url) {
  for (unsigned char c : url) {
    // Bytes 0x80 and above pass, since c is unsigned; only C0 controls and DEL fail.
    if (c < 0x20 || c == 0x7f) return Error::New("invalid control character in url");
  }
  return Error();
}

Error checkURLSyntax(const CurlApi& api, const std::string& url) {
  // Text without "://" is accepted without parsing.
  if (url.find("://") == std::string::npos) return Error();
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(api.url(), api.url_cleanup);
  if (!u) return ErrOutOfMemory;
  // Unknown schemes still parse; a failure returns libcurl's message with its first letter
  // lowered.
  CURLUcode rc = api.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error::New(LowerFirst(api.url_strerror(rc)));
  return Error();
}

}  // namespace tavisk::stage
