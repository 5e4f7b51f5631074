// The indenter of --pretty.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavisk::client {

// Writes `text`, one JSON value that has already been validated, indented
// by two spaces per level with a space after each colon; empty objects and
// arrays stay "{}" and "[]". Strings, numbers and literals pass through
// byte for byte (escapes are not decoded). `sink` receives the output in
// pieces, so a deeply nested value never has to be held whole. Any input is
// safe; text that is not JSON comes out in some shape, never a crash.
void WritePrettyJson(std::string_view text, const std::function<void(std::string_view)>& sink);

// WritePrettyJson's pieces joined. The program prints the pieces as they
// come; the tests and the call_reply fuzzer compare whole texts with this.
std::string PrettyJson(std::string_view text);

}  // namespace tavisk::client
