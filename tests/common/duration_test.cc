/*
 * Checks ParseDuration against a table of duration strings. Each row gives either the nanosecond
 * count the string must yield or a refusal, sometimes with the exact refusal text. The loop runs
 * every row under a trace label naming its input.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tavisk {
namespace {

// The rows cover the units, including both micro signs. They cover fractions cut to whole
// nanoseconds and the signed 64-bit limit. They also cover malformed input: signs, bare numbers
// other than "0", repeated dots and unknown or upper-case units.
TEST(Duration, ValuesAndRefusals) {
  struct Case {
    const char* text;
    int64_t ns;           // -1: refused
    const char* message;  // the refusal, when it matters
  } cases[] = {
      {"60s", 60000000000, nullptr},
      {"2s", 2000000000, nullptr},
      {"1m", 60000000000, nullptr},
      {"500ms", 500000000, nullptr},
      {"250ms", 250000000, nullptr},
      {"1h30m", 5400000000000, nullptr},
      {"1m30s", 90000000000, nullptr},
      {"1.5h", 5400000000000, nullptr},
      {"1.5s", 1500000000, nullptr},
      {".25s", 250000000, nullptr},
      {"1.s", 1000000000, nullptr},
      {"3ns", 3, nullptr},
      {"10us", 10000, nullptr},
      {"10\xC2\xB5s", 10000, nullptr},  // U+00B5 micro sign
      {"10\xCE\xBCs", 10000, nullptr},  // U+03BC mu
      {"0", 0, nullptr},
      {"0s", 0, nullptr},
      {"007s", 7000000000, nullptr},
      {"1h1h", 7200000000000, nullptr},
      // Parts count in whole nanoseconds, rounded down, exactly: a
      // floating-point quotient gives 1934283599999 for the first.
      {"0.5373010000000h", 1934283600000, nullptr},
      {"1.9999999999s", 1999999999, nullptr},
      {"0.1ns", 0, nullptr},
      {"1.0000000000000000009s", 1000000000, nullptr},  // past the 18th digit
      // The signed 64-bit nanosecond range.
      {"9223372036854775807ns", INT64_MAX, nullptr},
      {"2562047h47m16.854775807s", INT64_MAX, nullptr},
      {"2562047h", 2562047LL * 3600 * 1000000000, nullptr},
      {"9223372036854775808ns", -1, "invalid duration \"9223372036854775808ns\""},
      {"2562047h47m16.854775808s", -1, nullptr},
      {"2562048h", -1, nullptr},
      {"99999999999999999999999s", -1, nullptr},
      {"", -1, "invalid duration \"\""},
      {"x", -1, "invalid duration \"x\""},
      {"s", -1, "invalid duration \"s\""},
      {".s", -1, nullptr},
      {"-", -1, nullptr},
      {"-1s", -1, nullptr},
      {"+1s", -1, nullptr},
      {"-0", -1, nullptr},
      {"00", -1, "missing unit in duration \"00\""},
      {"5", -1, "missing unit in duration \"5\""},
      {"60", -1, nullptr},
      {"1s2", -1, "missing unit in duration \"1s2\""},
      {"1..5s", -1, nullptr},
      {"1..2s", -1, nullptr},
      {"1x", -1, "unknown unit \"x\" in duration \"1x\""},
      {"6x", -1, nullptr},
      {"1S", -1, nullptr},
      {"1 s", -1, nullptr},
      {"1\xC2\xB5", -1, nullptr},
  };
  for (const Case& c : cases) {
    // Labels every failure with the input text, so the failing row can be found in the output.
    SCOPED_TRACE(c.text);
    auto d = ParseDuration(c.text);
    if (c.ns < 0) {
      // The streamed count is evaluated only when this assertion fails, that is, when a refused
      // input was accepted, so it shows the value that got through.
      ASSERT_FALSE(d.ok()) << d->count();
      // Rows with a null message check only that parsing fails and leave the wording free.
      if (c.message != nullptr) {
        EXPECT_EQ(d.error().message(), c.message);
      }
    } else {
      // An ASSERT failure returns from the whole test, so the rows after the first failing one are
      // not checked.
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->count(), c.ns);
    }
  }
}

}  // namespace
}  // namespace tavisk
