// Private to common: the hook between the two halves of the JSON module.
// The scanner lives with the reader; compacting is the same pass with an
// output, so the writer reaches it through here.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavisk::json {

// Checks `text` as exactly one value with optional white space around it
// and compacts it in the same pass. On success `*value` is the value's own
// bytes in `text` (the white space around it left out), and `*changed` says
// whether its compact form differs from them: only then was the compact
// form appended to `*out`; otherwise `*value` is already compact and
// nothing was appended. On error `*out` may hold a partial form.
Error scanCompact(std::string_view text, std::string* out, std::string_view* value, bool* changed);

}  // namespace tavisk::json
