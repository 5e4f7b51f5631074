// The JSON reader and compactor on arbitrary bytes; see checkValue in
// json_checks.h for the properties. Inputs stay small (fuzz/json.options):
// deep nesting has a target of its own, json_depth, and the string writer
// another, json_string.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzzjson::checkValue(text);
  return 0;
}
