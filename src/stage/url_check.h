// The tests a URL passes before the HTTP client sees it: a request that
// cannot be built fails with "stage: request <url>: <cause>", one that the
// client cannot serve fails later, when sending.
//
// Pure functions; any thread.
#pragma once

#include <string>

#include "common/error.h"
#include "stage/curl_loader.h"

namespace tavisk::stage {

// Refuses a text with a control character (below 0x20, or 0x7f). Needs no
// library.
Error checkURLText(const std::string& url);

// Refuses a text with a scheme part ("://") that the client's URL parser
// rejects (bad port, broken IPv6 literal, ...); texts without one pass.
Error checkURLSyntax(const CurlApi& api, const std::string& url);

}  // namespace tavisk::stage
