// Text from a peer made safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tavisk::client {

// `text` made safe for a terminal: a peer's error message may carry a
// backend's standard error, and with it escape sequences and carriage
// returns that would move the cursor, recolour or rewrite what is shown.
// The characters that the log escapes (IsTerminalUnsafe in common/text.h)
// but newline and tab: C0 and DEL become \xNN, C1 (written in UTF-8) \u00NN,
// U+2028, U+2029 and the bidirectional controls \uNNNN; bytes that are not
// valid UTF-8 \xNN; a backslash stays as it is; everything else passes
// unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace tavisk::client
