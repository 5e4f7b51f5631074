/*
 * Lexical path handling, in which cleanPath is the one normalizer that joinPath, dirPath and
 * splitBelow pass their text through. splitBelow also peels leading ".." elements off the cleaned
 * relative part and applies each one to the base.
 */
#include "stage/paths.h"

namespace tavisk::stage {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string_view> elems;
  size_t dotdot = 0;  // leading ".." elements of a relative path, never removed
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // Only elements that are not ".." can be popped. A ".." at the root is dropped, and one that
      // leads a relative path is kept, so "../../a" stays as it is.
      if (elems.size() > dotdot) {
        elems.pop_back();
      } else if (!rooted) {
        elems.push_back(e);
        ++dotdot;
      }
      continue;
    }
    elems.push_back(e);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (size_t k = 0; k < elems.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(elems[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  // All parts empty yields "" rather than cleanPath's ".".
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::string dirPath(std::string_view p) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept, so "/x" yields "/" rather than ".".
  return cleanPath(p.substr(0, slash + 1));
}

belowPath splitBelow(std::string_view dir, std::string_view p) {
  // Under no directory an absolute path is itself: it says where it goes.
  const bool fromTop = dir.empty() && !p.empty() && p.front() == '/';
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string rel = cleanPath(p);
  std::string base = fromTop ? std::string("/") : cleanPath(dir.empty() ? std::string_view(".") : dir);
  for (;;) {
    // Example: dir "app" and p "../x" give rel "x" and base cleanPath("app/..") = ".", so the
    // result is {".", "x"}.
    if (rel == "..") {
      rel = ".";
    } else if (rel.rfind("../", 0) == 0) {
      rel.erase(0, 3);
    } else {
      break;
    }
    base = cleanPath(base + "/..");
  }
  return belowPath{std::move(base), std::move(rel)};
}

}  // namespace tavisk::stage
