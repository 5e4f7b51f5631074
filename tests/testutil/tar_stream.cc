/*
 * Builds tar archives byte by byte: each member becomes a 512-byte header plus its data
 * zero-padded to a block boundary, preceded by a GNU long-name block for names of 100 bytes or
 * more.
 */
#include "testutil/tar_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "testutil/kit.h"

namespace tavisk::testkit {
namespace {

std::string header(std::string_view name, char type, const TarMember& m, size_t size) {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 99), name.substr(0, 99));
  // Writes v as width-1 zero-padded octal digits and leaves the field's last byte NUL, so mode
  // 0644 in width 8 becomes "0000644".
  auto octal = [&h](size_t off, size_t width, unsigned long long v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
    h.replace(off, width - 1, buf);
  };
  octal(100, 8, m.mode);
  octal(108, 8, m.uid);
  octal(116, 8, m.gid);
  octal(124, 12, size);
  octal(136, 12, 0);
  h[156] = type;
  h.replace(157, std::min<size_t>(m.link.size(), 99), m.link.substr(0, 99));
  h.replace(257, 8, std::string("ustar  \0", 8));
  if (type == '3' || type == '4') {
    octal(329, 8, 1);  // major
    octal(337, 8, 3);  // minor
  }
  // The checksum sums every header byte with its own field counted as eight spaces, then stores
  // six octal digits and a NUL, keeping the eighth byte a space.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 7, std::string(buf, 6) + '\0');
  return h;
}

// Appends zeros up to the next multiple of 512; the outer % 512 adds none when aligned, so 1024
// gets 0 and 1030 gets 506.
void pad(std::string* out) { out->append((512 - out->size() % 512) % 512, '\0'); }

}  // namespace

std::string TarStream(const std::vector<TarMember>& members) {
  std::string out;
  for (const TarMember& m : members) {
    if (m.name.size() >= 100) {
      out += header("././@LongLink", 'L', TarMember{}, m.name.size() + 1);
      out += m.name;
      out += '\0';
      pad(&out);
    }
    out += header(m.name, m.type, m, m.data.size());
    out += m.data;
    pad(&out);
  }
  out.append(1024, '\0');
  return out;
}

std::string TarOfFiles(const std::vector<std::string>& names, size_t size) {
  std::vector<TarMember> members;
  for (const std::string& name : names) {
    TarMember m;
    m.name = name;
    m.data.assign(size, '\0');
    members.push_back(m);
  }
  return TarStream(members);
}

std::string Gzip(const std::string& raw) {
  std::optional<std::string> z = RunTool({"gzip", "-c"}, raw);
  EXPECT_TRUE(z.has_value());
  return z.value_or("");
}

}  // namespace tavisk::testkit
