// Lexical paths of staging: the app root joined with an asset's exec_path
// or marker name. Pure functions of their text; nothing touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavisk::stage {

// Lexical path cleaning: repeated slashes collapse, "." elements go, ".."
// removes the element before it (dropped right after a leading "/", kept at
// the start of a relative path), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
// An absolute part after the first is still joined under it.
std::string joinPath(const std::vector<std::string_view>& parts);
// Everything before the last element, cleaned ("." without a "/").
std::string dirPath(std::string_view p);

}  // namespace tavisk::stage
