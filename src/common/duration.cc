/*
 * Turns a duration text into a signed 64-bit count of nanoseconds by scanning it as a run of
 * parts, each a decimal number with an optional fraction followed by a unit name looked up in a
 * fixed table. Each part becomes whole nanoseconds: the integer part times the unit, plus the
 * fraction scaled exactly. Parts are added to an unsigned total that is checked against INT64_MAX
 * before each addition.
 */
#include "common/duration.h"

#include <cstdint>
#include <string>

namespace tavisk {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string quoted = "\"" + std::string(text) + "\"";
  auto invalid = [&] { return Error::New("invalid duration " + quoted); };
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    uint64_t ns;
  };
  static constexpr Unit kUnits[] = {
      {"ns", 1},       {"us", 1000},      {"\xC2\xB5s", 1000},       {"\xCE\xBCs", 1000},
      {"ms", 1000000}, {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
  };
  uint64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    // The integer part, then an optional fraction; at least one digit.
    uint64_t whole = 0;
    bool digits = false;
    bool overflow = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits = true;
      // Past this bound another digit could wrap, so the flag freezes whole and the part is
      // rejected at the range check below.
      if (whole > (UINT64_MAX - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      ++i;
    }
    uint64_t frac = 0;
    uint64_t scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        digits = true;
        // Digits past the 18th are consumed but dropped, keeping frac below 10^18 and scale at
        // most 10^18.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
        ++i;
      }
    }
    if (!digits) return invalid();
    // The unit runs to the next digit or dot, so in "1h30m" it stops at "3" and the next turn of
    // the loop reads "30m".
    size_t u = i;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    const std::string_view unit = text.substr(i, u - i);
    if (unit.empty()) return Error::New("missing unit in duration " + quoted);
    const Unit* found = nullptr;
    for (const Unit& k : kUnits) {
      if (k.name == unit) found = &k;
    }
    if (found == nullptr) return Error::New("unknown unit \"" + std::string(unit) + "\" in duration " + quoted);
    i = u;
    if (overflow || whole > static_cast<uint64_t>(INT64_MAX) / found->ns) return invalid();
    // frac < 10^18 and a unit < 2^42: the product fits in 128 bits, and the
    // quotient, below one unit, in 64. Exact, where a floating-point
    // quotient could land just under a whole nanosecond and lose it.
    const auto frac_ns = static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * found->ns / scale);
    // For "1.5h": 1 * 3600e9 + 5 * 3600e9 / 10 = 5400e9 ns.
    const uint64_t part = whole * found->ns + frac_ns;
    if (part > static_cast<uint64_t>(INT64_MAX) - total) return invalid();
    total += part;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace tavisk
