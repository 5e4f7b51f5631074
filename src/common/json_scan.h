// Private to common: what the files of the JSON module share. The scanner
// (json_scan.cc) checks a text in one pass and, by its mode, either reports
// the top of the value to a Visitor or writes the compact form that the
// writing half (json_write.cc) hands out; its error texts live in
// json_error.cc.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace tavisk::json {

// White space between tokens.
inline bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks `text` as exactly one value with optional white space around it.
// On success `*value` is the value without that white space. A non-null
// `visit` is told about the top of the value as the pass reads it.
Error scanText(std::string_view text, Visitor* visit, RawValue* value);

// The same check, compacting in the same pass. On success `*value` is the
// value's own bytes in `text` (the white space around it left out), and
// `*changed` says whether its compact form differs from them: only then was
// the compact form appended to `*out`; otherwise `*value` is already
// compact and nothing was appended. On error `*out` may hold a partial form.
Error scanCompact(std::string_view text, std::string* out, std::string_view* value, bool* changed);

// The scanner's error texts.
// "json: unexpected end of input"
Error unexpectedEnd();
// "json: invalid character <c> <where>", e.g. where = "in a number".
Error invalidChar(char c, std::string_view where);
// "json: invalid escape <c> in a string"
Error invalidEscape(char c);
// "json: nesting deeper than <kMaxDepth> levels"
Error tooDeep();

}  // namespace tavisk::json
