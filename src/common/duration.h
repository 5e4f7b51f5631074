// Duration texts, shared by the adapter's method table and tavisk-call's
// --timeout option.
#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"

namespace tavisk {

// Parses a duration text: one or more decimal numbers, each with an
// optional fraction and a unit ("ns", "us", "µs" with U+00B5 or U+03BC,
// "ms", "s", "m", "h"), such as "500ms", "2s", "1.5h" or "1h30m"; or "0"
// alone. No sign, no other bare number. Each part counts in whole
// nanoseconds, rounded down; fraction digits past the 18th are ignored. The
// total must fit in a signed 64-bit count of nanoseconds. Errors:
// `invalid duration "TEXT"`, `missing unit in duration "TEXT"` and
// `unknown unit "U" in duration "TEXT"`. Pure; any thread.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace tavisk
