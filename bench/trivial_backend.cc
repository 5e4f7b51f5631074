// trivial_backend: the backend that the adapter and the spawner both start
// in the benchmarks, installed as "tavisk" at the front of PATH. It skips
// leading "tavisk" words, then:
//   version      prints {"version":"0.0.0-bench"} and a newline
//   json N       prints a JSON string of N bytes, quotes included, and a newline
//   raw N        prints N bytes of 'x' (not JSON)
//   pad N        prints {"version":"0.0.0-bench"} and spaces, N bytes in all:
//                a small value that only trimming finds in a large output
// Only write(2): linked statically, it costs the spawn and little else.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int Fill(char first, char fill, char last, size_t n, bool newline) {
  static char buf[64 * 1024];
  std::memset(buf, fill, sizeof buf);
  for (size_t i = 0; i < n;) {
    size_t take = n - i < sizeof buf ? n - i : sizeof buf;
    buf[0] = i == 0 ? first : fill;
    buf[take - 1] = i + take == n ? last : fill;
    if (!WriteAll(buf, take)) return 1;
    buf[0] = fill;
    buf[take - 1] = fill;
    i += take;
  }
  return newline && !WriteAll("\n", 1) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  while (i < argc && std::strcmp(argv[i], "tavisk") == 0) ++i;
  const char* cmd = i < argc ? argv[i] : "";
  const size_t n = i + 1 < argc ? std::strtoull(argv[i + 1], nullptr, 10) : 0;
  static const char kVersion[] = "{\"version\":\"0.0.0-bench\"}\n";
  const size_t value_len = sizeof kVersion - 2;  // without the newline
  if (std::strcmp(cmd, "version") == 0) return WriteAll(kVersion, sizeof kVersion - 1) ? 0 : 1;
  if (std::strcmp(cmd, "pad") == 0 && n > value_len) {
    if (!WriteAll(kVersion, value_len)) return 1;
    return Fill(' ', ' ', ' ', n - value_len, false);
  }
  if (std::strcmp(cmd, "json") == 0 && n >= 2) return Fill('"', 'a', '"', n, true);
  if (std::strcmp(cmd, "raw") == 0 && n >= 1) return Fill('x', 'x', 'x', n, false);
  static const char kUsage[] = "usage: tavisk version | json N | raw N | pad N\n";
  ::write(2, kUsage, sizeof kUsage - 1);
  return 2;
}
