// Text from a peer made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tavisk::client {

// `text` made safe for a terminal: a peer's error message may carry a
// backend's standard error, and with it escape sequences and carriage
// returns that would move the cursor, recolour or rewrite what is shown.
// Control characters other than newline and tab (C0, DEL, and C1 written
// in UTF-8) become \xNN or \u00NN; U+2028, U+2029 and the bidirectional
// controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) become
// \uNNNN; bytes that are not valid UTF-8 \xNN; a backslash stays as it is;
// everything else passes unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace tavisk::client
