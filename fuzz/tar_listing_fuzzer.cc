// The archive member test on listings, with two properties checked on every
// input:
//  - as raw listing text: the check fed the whole listing at once, and fed
//    it in pieces of input-derived sizes, reaches the same verdict (where
//    the pipe reads cut cannot matter), and a refusal is one of the
//    check's own messages;
//  - as a sequence of members decoded from the same bytes (files,
//    directories, symbolic and hard links, devices, FIFOs, sockets, volume
//    labels; names and targets from pieces that include "..", "/",
//    ".staged" and the daemon's files), rendered as tar's verbose listing:
//    when the check accepts it, unpacking it in a model of the file system
//    that follows links as the kernel does never creates anything outside
//    the root, in ".staged" or at a daemon file, creates no special file,
//    and leaves no link that resolves outside the root.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "stage/archive.h"

namespace {

using tavisk::stage::listingCheck;
using Path = std::vector<std::string>;

tavisk::Error verdict(std::string_view listing) {
  listingCheck check;
  check.Write(listing);
  return check.Finish();
}

bool knownRefusal(const std::string& m) {
  return m.empty() || m.rfind("unsafe ", 0) == 0 || m.rfind("tar listing: ", 0) == 0;
}

// C quoting as tar writes it with --quoting-style=c in the C locale.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct member {
  char type;
  bool writable;
  std::string name;
  std::string target;
};

// Decodes members from `data`, two to four bytes each.
std::vector<member> decode(const uint8_t* data, size_t size) {
  static constexpr std::string_view kTypes = "-dlh-dlhlcbpsV";
  // Few pieces, so that links that climb through links are found soon.
  static constexpr std::string_view kParts[] = {"a", "b", "..", ".", ".staged", "install.json", "x -> y", "q\"\\\n"};
  size_t i = 0;
  auto path = [&](uint8_t b) {
    std::string p = (b & 0x80) ? "/" : "";
    const size_t n = 1 + (b & 3);
    for (size_t k = 0; k < n; ++k) {
      if (k > 0) p += '/';
      const uint8_t c = i < size ? data[i++] : 0;
      p += kParts[c % std::size(kParts)];
    }
    if (b & 0x40) p += '/';
    return p;
  };
  std::vector<member> out;
  while (i + 1 < size && out.size() < 16) {
    member m;
    const uint8_t t = data[i++];
    m.type = kTypes[t % kTypes.size()];
    m.writable = (t & 0x80) != 0;
    m.name = path(data[i++]);
    if (m.type == 'l' || m.type == 'h') m.target = path(i < size ? data[i++] : 0);
    out.push_back(m);
  }
  return out;
}

std::string render(const std::vector<member>& members) {
  std::string out;
  for (const member& m : members) {
    out += m.type;
    out += m.writable ? "rw-rw-rw-" : "rw-r--r--";
    out += " 0/0       0 2026-12-18 04:07 " + quote(m.name);
    if (m.type == 'l') out += " -> " + quote(m.target);
    if (m.type == 'h') out += " link to " + quote(m.target);
    out += '\n';
  }
  return out;
}

// The model: nodes by their path below the root; a missing node is taken
// for a directory.
struct node {
  char type;
  std::string target;  // a symbolic link's
};
using tree = std::map<Path, node>;

enum class where { kInside, kOutside, kFails };
struct resolved {
  where w;
  Path p;
};

// Resolves `path` from the directory `cur` as the kernel does: ".." from
// the root leaves it, a link on the way is followed (the last element's
// only with `followLast`), at most 40 links in all.
resolved resolve(const tree& t, Path cur, std::string_view path, bool followLast, int* hops) {
  if (!path.empty() && path[0] == '/') return {where::kOutside, {}};
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= path.size();) {
    size_t j = std::min(path.find('/', i), path.size());
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.push_back(part);
    i = j + 1;
  }
  for (size_t k = 0; k < parts.size(); ++k) {
    if (parts[k] == "..") {
      if (cur.empty()) return {where::kOutside, {}};
      cur.pop_back();
      continue;
    }
    Path next = cur;
    next.emplace_back(parts[k]);
    auto it = t.find(next);
    if (it != t.end() && it->second.type == 'l' && (k + 1 < parts.size() || followLast)) {
      if (++*hops > 40) return {where::kFails, {}};
      resolved r = resolve(t, cur, it->second.target, true, hops);
      if (r.w != where::kInside) return r;
      cur = r.p;
    } else {
      cur = next;
    }
  }
  return {where::kInside, cur};
}

bool reserved(const Path& p) {
  if (p.empty()) return false;
  return p[0] == ".staged" || (p.size() == 1 && (p[0] == "install.json" || p[0] == "manifest.json"));
}

// Unpacks accepted `members` into the model, checking every step.
void unpackModel(const std::vector<member>& members) {
  tree t;
  for (const member& m : members) {
    FUZZ_CHECK(m.type == '-' || m.type == 'd' || m.type == 'l' || m.type == 'h');
    int hops = 0;
    resolved at = resolve(t, {}, m.name, false, &hops);
    FUZZ_CHECK(at.w != where::kOutside);
    if (at.w == where::kFails || at.p.empty()) continue;  // tar fails on this member
    FUZZ_CHECK(!reserved(at.p));
    auto it = t.find(at.p);
    const bool linkThere = it != t.end() && it->second.type == 'l';
    switch (m.type) {
      case 'd':
        if (!linkThere) t[at.p] = {'d', ""};
        break;
      case '-': t[at.p] = {'-', ""}; break;
      case 'l': t[at.p] = {'l', m.target}; break;
      case 'h': {
        // link(2) does not follow the target's last element: a hard link
        // to a symbolic link is one more such link.
        hops = 0;
        resolved to = resolve(t, {}, m.target, false, &hops);
        FUZZ_CHECK(to.w != where::kOutside);
        if (to.w == where::kFails) break;
        auto target = t.find(to.p);
        if (target != t.end() && target->second.type == 'l') {
          t[at.p] = target->second;
        } else {
          t[at.p] = {'-', ""};
        }
        break;
      }
    }
  }
  for (const auto& [p, n] : t) {
    if (n.type != 'l') continue;
    int hops = 0;
    FUZZ_CHECK(resolve(t, Path(p.begin(), p.end() - 1), n.target, true, &hops).w != where::kOutside);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs stay far below the 1 MiB line limit.
  std::string_view listing(reinterpret_cast<const char*>(data), size);
  tavisk::Error got = verdict(listing);
  FUZZ_CHECK(knownRefusal(got.message()));
  listingCheck check;
  uint32_t x = 2166136261u ^ static_cast<uint32_t>(size);
  for (size_t i = 0; i < size && i < 8; ++i) x = (x ^ data[i]) * 16777619u;
  for (size_t pos = 0; pos < listing.size();) {
    x = x * 1664525u + 1013904223u;
    const size_t n = 1 + (x >> 16) % 97;
    check.Write(listing.substr(pos, n));
    pos += n;
  }
  FUZZ_CHECK(check.Finish().message() == got.message());

  const std::vector<member> members = decode(data, size);
  tavisk::Error e = verdict(render(members));
  FUZZ_CHECK(knownRefusal(e.message()));
  FUZZ_CHECK(e.message().rfind("tar listing: ", 0) != 0);  // every rendered line is a member's
  if (e.ok()) unpackModel(members);
  return 0;
}
