// Deep nesting from small inputs: two bytes give a depth around the reader's
// limit (json::kMaxDepth open containers), one byte the mix of arrays and
// objects, the rest a value placed innermost. The usual properties hold
// (json_checks.h), and a scalar nested d deep is accepted exactly when
// d <= kMaxDepth.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int raw = (data[0] << 8) | data[1];
  // Mostly within 16 of the limit, sometimes anywhere up to 1.5 times it.
  const int depth =
      (raw & 0x8000) != 0 ? raw % (tavisk::json::kMaxDepth * 3 / 2) : tavisk::json::kMaxDepth - 16 + (raw & 31);
  const uint8_t mix = data[2];
  std::string_view inner(reinterpret_cast<const char*>(data + 3), size - 3);

  std::string text;
  std::string close;
  text.reserve(2 * static_cast<size_t>(depth) * 6 + inner.size());
  for (int i = 0; i < depth; ++i) {
    // Bit i%8 of `mix` picks an object level, else an array level; white
    // space now and then.
    const bool object = ((mix >> (i % 8)) & 1) != 0;
    text += object ? "{\"k\":" : "[";
    if (i % 7 == 3) text += ' ';
    close += object ? '}' : ']';
  }
  text += inner;
  text.append(close.rbegin(), close.rend());

  const bool ok = fuzzjson::checkValue(text, 2);
  auto iv = tavisk::json::ParseOne(inner);
  // An inner text that is not a value may still close and reopen levels
  // ("1],[2"), so only a valid one predicts the outcome.
  if (!iv.ok()) {
    return 0;
  } else if (iv->kind != tavisk::json::Kind::kArray && iv->kind != tavisk::json::Kind::kObject) {
    FUZZ_CHECK(ok == (depth <= tavisk::json::kMaxDepth));
  } else if (ok) {
    FUZZ_CHECK(depth < tavisk::json::kMaxDepth);
  }
  return 0;
}
