// The lexical path functions of staging and the names built from them. The
// first byte selects; the rest is split at NUL bytes into texts.
//   0 cleanPath: equals a reference that removes ".."-pairs until none is
//     left; idempotent; no empty, "." or (after a root) ".." elements.
//   1 joinPath: the non-empty parts joined with "/" and cleaned, "" for none.
//   2 dirPath: the text before the last "/", cleaned, "." without one.
//   3 ResolveAppRoot: dirPath of a non-empty manifest option, else APP
//     unchanged ("" when unset).
//   4 matchesCommand: the last element of exec_path (trailing slashes
//     ignored, "." for "", "/" for only slashes) or the whole text equals
//     the command.
//   5 splitBelow: base and rel name what joinPath names, rel is clean and
//     never climbs, base is the directory with only ".." applied.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "stage/manifest.h"
#include "stage/paths.h"
#include "stage/staging.h"

namespace {

using tavisk::stage::cleanPath;

std::string refClean(std::string_view p) {
  const bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> e;
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string_view piece = p.substr(start, i - start);
      if (!piece.empty() && piece != ".") e.emplace_back(piece);
      start = i + 1;
    }
  }
  // Remove the first "x/.." pair (x not "..") until there is none.
  for (bool again = true; again;) {
    again = false;
    for (size_t i = 1; i < e.size(); ++i) {
      if (e[i] == ".." && e[i - 1] != "..") {
        e.erase(e.begin() + static_cast<long>(i) - 1, e.begin() + static_cast<long>(i) + 1);
        again = true;
        break;
      }
    }
  }
  if (rooted) {
    while (!e.empty() && e.front() == "..") e.erase(e.begin());
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < e.size(); ++i) out += (i > 0 ? "/" : "") + e[i];
  return out.empty() ? "." : out;
}

void checkClean(std::string_view p) {
  const std::string c = cleanPath(p);
  FUZZ_CHECK(c == refClean(p));
  FUZZ_CHECK(cleanPath(c) == c);
  FUZZ_CHECK(!c.empty());
  FUZZ_CHECK((c[0] == '/') == (!p.empty() && p[0] == '/'));
  if (c == "/" || c == ".") return;
  FUZZ_CHECK(c.back() != '/' && c.find("//") == std::string::npos);
  bool seen_name = false;
  size_t start = c[0] == '/' ? 1 : 0;
  for (size_t i = start; i <= c.size(); ++i) {
    if (i < c.size() && c[i] != '/') continue;
    std::string_view e = std::string_view(c).substr(start, i - start);
    FUZZ_CHECK(!e.empty() && e != ".");
    if (e == "..")
      FUZZ_CHECK(c[0] != '/' && !seen_name);
    else
      seen_name = true;
    start = i + 1;
  }
}

std::string baseOf(std::string_view p) {
  if (p.empty()) return ".";
  size_t end = p.find_last_not_of('/');
  if (end == std::string_view::npos) return "/";
  size_t slash = p.rfind('/', end);
  return std::string(p.substr(slash == std::string_view::npos ? 0 : slash + 1,
                              slash == std::string_view::npos ? end + 1 : end - slash));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  std::vector<std::string_view> parts;
  for (size_t pos = 0; pos <= in.size();) {
    size_t nul = std::min(in.find('\0', pos), in.size());
    parts.push_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }
  switch (data[0] % 6) {
    case 0:
      for (std::string_view p : parts) checkClean(p);
      break;
    case 1: {
      std::string joined;
      for (std::string_view p : parts) {
        if (p.empty()) continue;
        if (!joined.empty()) joined += '/';
        joined += p;
      }
      const std::string got = tavisk::stage::joinPath(parts);
      FUZZ_CHECK(got == (joined.empty() ? std::string() : refClean(joined)));
      break;
    }
    case 2:
      for (std::string_view p : parts) {
        const size_t slash = p.rfind('/');
        const std::string want = slash == std::string_view::npos ? "." : refClean(p.substr(0, slash + 1));
        FUZZ_CHECK(tavisk::stage::dirPath(p) == want);
      }
      break;
    case 3: {
      const std::string option(parts[0]);
      const std::string app(parts.size() > 1 ? parts[1] : std::string_view());
      const std::string root = tavisk::ResolveAppRoot(option, parts.size() > 1 ? app.c_str() : nullptr);
      if (!option.empty()) {
        FUZZ_CHECK(root == tavisk::stage::dirPath(option));
        FUZZ_CHECK(cleanPath(root) == root);
      } else {
        FUZZ_CHECK(root == app);
      }
      break;
    }
    case 5: {
      const std::string_view dir = parts[0];
      for (size_t i = 1; i < parts.size(); ++i) {
        const tavisk::stage::belowPath got = tavisk::stage::splitBelow(dir, parts[i]);
        const bool fromTop = dir.empty() && !parts[i].empty() && parts[i][0] == '/';
        const std::string root = dir.empty() && !fromTop ? "." : std::string(dir);
        FUZZ_CHECK(tavisk::stage::joinPath({got.base, got.rel}) == tavisk::stage::joinPath({root, parts[i]}));
        FUZZ_CHECK(cleanPath(got.rel) == got.rel && got.rel[0] != '/');
        FUZZ_CHECK(got.rel != ".." && got.rel.rfind("../", 0) != 0);
        FUZZ_CHECK(cleanPath(got.base) == got.base);
      }
      break;
    }
    default: {
      const std::string exec(parts[0]);
      const std::string command(parts.size() > 1 ? parts[1] : std::string_view());
      const bool got = tavisk::stage::matchesCommand(exec, command);
      FUZZ_CHECK(got == (baseOf(exec) == command || exec == command));
      FUZZ_CHECK(tavisk::stage::matchesCommand(exec, exec));
      FUZZ_CHECK(tavisk::stage::matchesCommand(exec, baseOf(exec)));
      if (command.find('/') != std::string::npos && command != "/" && command != exec) FUZZ_CHECK(!got);
      break;
    }
  }
  return 0;
}
