// A tar stream written by hand, so that an archive may hold what no file
// system or tar invocation would make: names longer than any path, links
// that climb out, device nodes from a non-root test, owners that do not
// exist.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavisk::testkit {

struct TarMember {
  std::string name;
  char type = '0';  // '0' file, '1' hard link, '2' symlink, '3'/'4' devices, '5' directory, '6' FIFO
  unsigned mode = 0644;
  std::string link;  // a link's target
  unsigned uid = 0;
  unsigned gid = 0;
  std::string data;  // a regular file's bytes
};

// The uncompressed GNU-format stream of `members`, ended by two zero
// blocks. A name past 99 bytes goes into a GNU long-name ('L') block ahead
// of its header; a link target must fit its 100-byte field.
std::string TarStream(const std::vector<TarMember>& members);

// The stream of regular files of `size` zero bytes named `names`, which
// may be longer than any file system allows.
std::string TarOfFiles(const std::vector<std::string>& names, size_t size = 0);

// `raw` compressed by gzip -c; empty (and a test failure) when gzip fails.
std::string Gzip(const std::string& raw);

}  // namespace tavisk::testkit
