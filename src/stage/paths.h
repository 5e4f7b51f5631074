// Lexical paths of staging: the app root joined with an asset's exec_path
// or marker name. Pure functions of their text; nothing touches the disk.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavisk::stage {

// The directory `dir` as given, with "" read as the working directory ("."),
// as cleanPath reads it; unlike cleanPath it keeps any other text as it
// is, so that messages name a directory as its caller spelled it.
inline std::string dirOrDot(std::string_view dir) { return dir.empty() ? "." : std::string(dir); }
// Lexical path cleaning: repeated slashes collapse, "." elements go, ".."
// removes the element before it (dropped right after a leading "/", kept at
// the start of a relative path), no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);
// The non-empty parts joined with "/" and cleaned; "" when all are empty.
// An absolute part after the first is still joined under it.
std::string joinPath(const std::vector<std::string_view>& parts);
// Everything before the last element, cleaned ("." without a "/").
std::string dirPath(std::string_view p);

// `p` read below the directory `dir` ("" is the working directory) the way
// joinPath({dir, p}) reads it, leading "/" of `p` ignored unless `dir` is
// empty (then an absolute `p` is read from "/"): `base` is `dir`
// with the leading ".." elements of the cleaned `p` applied to it
// lexically, `rel` what is left of `p` ("." when nothing is). A path that
// says to go up goes up; what follows stays below where it went.
struct belowPath {
  std::string base;
  std::string rel;
};
belowPath splitBelow(std::string_view dir, std::string_view p);

}  // namespace tavisk::stage
