// The JSON string writer on arbitrary bytes: AppendString's output reads
// back as one string, StringSize counts it without writing, and decoding
// gives valid UTF-8 equal to the input when the input was valid UTF-8 (see
// checkQuoted in json_checks.h). The reader has the json target.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzjson::checkQuoted(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
