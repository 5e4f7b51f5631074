/*
 * Indents JSON in one pass without parsing it. A depth counter rises at each opening bracket and
 * falls at each closing one. White space between tokens is dropped, and strings and other tokens
 * go to the sink as whole slices.
 */
#include "client/pretty_json.h"

#include <algorithm>

namespace tavisk::client {

void WritePrettyJson(std::string_view text, const std::function<void(std::string_view)>& sink) {
  // Indentation is sent as slices of this run, so no depth needs a buffer: depth 40 sends 64
  // spaces, then 16.
  static constexpr std::string_view kSpaces = "                                                                ";  // 64
  size_t depth = 0;
  auto newline = [&] {
    sink(std::string_view("\n"));
    for (size_t left = depth * 2; left > 0;) {
      const size_t n = std::min(left, kSpaces.size());
      sink(kSpaces.substr(0, n));
      left -= n;
    }
  };
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (is_ws(c)) {
      ++i;
    } else if (c == '"') {
      size_t j = i + 1;
      while (j < n && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, n);
      sink(text.substr(i, j - i));
      i = j;
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      size_t k = i + 1;
      while (k < n && is_ws(text[k])) ++k;
      // Looking past white space lets "[ ]" print as "[]" with no line break.
      if (k < n && text[k] == close) {
        sink(c == '{' ? std::string_view("{}") : std::string_view("[]"));
        i = k + 1;
      } else {
        sink(text.substr(i, 1));
        ++depth;
        newline();
        ++i;
      }
    } else if (c == '}' || c == ']') {
      // Guarded so that an unmatched closing bracket cannot wrap the counter.
      if (depth > 0) --depth;
      newline();
      sink(text.substr(i, 1));
      ++i;
    } else if (c == ',') {
      sink(std::string_view(","));
      newline();
      ++i;
    } else if (c == ':') {
      sink(std::string_view(": "));
      ++i;
    } else {
      size_t j = i + 1;
      while (j < n && !is_ws(text[j]) && std::string_view("{}[],:\"").find(text[j]) == std::string_view::npos) ++j;
      sink(text.substr(i, j - i));
      i = j;
    }
  }
}

std::string PrettyJson(std::string_view text) {
  std::string out;
  WritePrettyJson(text, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

}  // namespace tavisk::client
