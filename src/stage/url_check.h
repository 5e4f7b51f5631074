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

// `s` with its first letter lowered unless the first two are both capitals
// (an acronym): the client's texts start with a capital, ours do not.
std::string lowerFirst(std::string s);

}  // namespace tavisk::stage
