// The stale-download sweep over a temporary directory that others write
// to: each input makes a fresh directory of entries (names with and
// without the download prefix; regular files, hard links, symbolic links
// to files and to nothing, directories, FIFOs; owned by this user or
// another; old, recent or in the future; locked or not) and sweeps it.
// The model: an entry goes exactly when its name has the prefix and it
// names a regular file of this user, unmodified for the minimum age and
// not locked; the count returned is the number gone; everything else,
// and whatever a link points at, stays as it was. A FIFO must not block
// the sweep (libFuzzer's timeout would report it).
#include <errno.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/fd.h"
#include "fuzz_check.h"
#include "stage/fetch.h"
#include "stage/sweep.h"

namespace {

constexpr std::chrono::seconds kMinAge{60};
constexpr size_t kMaxEntries = 10;
// Ages in seconds, away from the minimum so that a second ticking during
// the input cannot change the verdict.
constexpr int64_t kAges[] = {0, 10, 120, 3600, -100};

enum class Kind { kFile, kHardLink, kLinkToFile, kLinkToNothing, kDir, kFifo };
constexpr int kKinds = 6;

struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
  bool prefixed = false;
  bool expect_gone = false;
  bool locked = false;
  struct stat st {};
};

// A name for the directory: the prefix, a near miss, or anything; never
// "/", NUL, "." or "..".
std::string entryName(FuzzedDataProvider& in, bool* prefixed) {
  static const char* const kHeads[] = {tavisk::stage::kDownloadPrefix, "lodray-asset", "Lodray-asset-",
                                       "x-lodray-asset-", ""};
  const size_t h = in.ConsumeIntegralInRange<size_t>(0, std::size(kHeads) - 1);
  std::string name = kHeads[h];
  for (char c : in.ConsumeRandomLengthString(12)) {
    name.push_back(c == '/' || c == '\0' ? '_' : c);
  }
  if (name.empty() || name == "." || name == "..") name += "n";
  // The random part may spell the prefix too.
  *prefixed = name.compare(0, std::strlen(tavisk::stage::kDownloadPrefix), tavisk::stage::kDownloadPrefix) == 0;
  return name;
}

std::string makeRoot() {
  static std::string base = [] {
    const char* t = std::getenv("TMPDIR");
    std::string b = (t != nullptr && *t != '\0') ? t : "/tmp";
    b += "/sweep-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(b.data()) != nullptr);
    FUZZ_CHECK(::mkdir((b + "/targets").c_str(), 0700) == 0);
    return b;
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      ::unlink((base + "/targets/file").c_str());
      ::rmdir((base + "/targets").c_str());
      ::rmdir(base.c_str());
    });
    return true;
  }();
  (void)cleanup;
  return base;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string root = makeRoot();
  const std::string dir = root + "/d";
  FUZZ_CHECK(::mkdir(dir.c_str(), 0700) == 0);
  const std::string target = root + "/targets/file";
  {
    tavisk::UniqueFd t(::open(target.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
    FUZZ_CHECK(t && ::write(t.get(), "t", 1) == 1);
  }
  struct stat target_st;
  FUZZ_CHECK(::stat(target.c_str(), &target_st) == 0);

  const time_t now = ::time(nullptr);
  std::vector<Entry> entries;
  std::vector<tavisk::UniqueFd> locks;
  const size_t count = in.ConsumeIntegralInRange<size_t>(0, kMaxEntries);
  for (size_t k = 0; k < count; ++k) {
    Entry e;
    e.name = entryName(in, &e.prefixed);
    bool taken = false;
    for (const Entry& o : entries) taken = taken || o.name == e.name;
    if (taken) continue;
    e.kind = static_cast<Kind>(in.ConsumeIntegralInRange<int>(0, kKinds - 1));
    const bool foreign = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const bool locked = in.ConsumeIntegralInRange<int>(0, 3) == 0;
    const int64_t age = kAges[in.ConsumeIntegralInRange<size_t>(0, std::size(kAges) - 1)];
    const std::string path = dir + "/" + e.name;
    bool regular = false;
    switch (e.kind) {
      case Kind::kHardLink: {
        // A second name for an earlier regular file, when there is one.
        const Entry* first = nullptr;
        for (const Entry& o : entries) {
          if (o.kind == Kind::kFile || o.kind == Kind::kHardLink) first = &o;
        }
        if (first != nullptr) {
          FUZZ_CHECK(::link((dir + "/" + first->name).c_str(), path.c_str()) == 0);
          break;
        }
        e.kind = Kind::kFile;
        [[fallthrough]];
      }
      case Kind::kFile: {
        tavisk::UniqueFd f(::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600));
        FUZZ_CHECK(f && ::write(f.get(), "data", 4) == 4);
        if (foreign) FUZZ_CHECK(::fchown(f.get(), 4242, 4242) == 0 || errno == EPERM);
        regular = true;
        break;
      }
      case Kind::kLinkToFile: FUZZ_CHECK(::symlink(target.c_str(), path.c_str()) == 0); break;
      case Kind::kLinkToNothing: FUZZ_CHECK(::symlink((root + "/targets/none").c_str(), path.c_str()) == 0); break;
      case Kind::kDir: FUZZ_CHECK(::mkdir(path.c_str(), 0700) == 0); break;
      case Kind::kFifo: FUZZ_CHECK(::mkfifo(path.c_str(), 0600) == 0); break;
    }
    if (regular) {
      const timespec times[2] = {{now - age, 0}, {now - age, 0}};
      FUZZ_CHECK(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0);
      if (locked) {
        tavisk::UniqueFd l(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        FUZZ_CHECK(l && ::flock(l.get(), LOCK_EX | LOCK_NB) == 0);
        locks.push_back(std::move(l));
      }
    }
    entries.push_back(std::move(e));
  }
  // The verdict per entry, from what its inode is now (a hard link shares
  // the owner, the time and the lock of the file it names).
  int want_removed = 0;
  for (Entry& e : entries) {
    FUZZ_CHECK(::lstat((dir + "/" + e.name).c_str(), &e.st) == 0);
    bool locked = false;
    for (const auto& l : locks) {
      struct stat ls;
      FUZZ_CHECK(::fstat(l.get(), &ls) == 0);
      locked = locked || (ls.st_ino == e.st.st_ino && ls.st_dev == e.st.st_dev);
    }
    e.locked = locked;
    e.expect_gone = e.prefixed && S_ISREG(e.st.st_mode) && e.st.st_uid == ::geteuid() &&
                    now - e.st.st_mtime >= kMinAge.count() && !locked;
    want_removed += e.expect_gone ? 1 : 0;
  }

  const int removed = tavisk::stage::sweepStaleDownloads(dir, kMinAge);
  if (removed != want_removed) {
    std::fprintf(stderr, "swept %d, want %d\n", removed, want_removed);
    for (const Entry& e : entries) {
      std::fprintf(stderr, "  %s: kind %d mode %o uid %u age %lld%s %s%s\n", e.name.c_str(), static_cast<int>(e.kind),
                   e.st.st_mode, e.st.st_uid, static_cast<long long>(now - e.st.st_mtime), e.locked ? " locked" : "",
                   e.prefixed ? "prefixed " : "", e.expect_gone ? "goes" : "stays");
    }
  }
  FUZZ_CHECK(removed == want_removed);
  for (const Entry& e : entries) {
    struct stat st;
    const bool present = ::lstat((dir + "/" + e.name).c_str(), &st) == 0;
    FUZZ_CHECK(present != e.expect_gone);
    if (present) FUZZ_CHECK(st.st_ino == e.st.st_ino && st.st_mode == e.st.st_mode && st.st_size == e.st.st_size);
  }
  struct stat after;
  FUZZ_CHECK(::stat(target.c_str(), &after) == 0 && after.st_ino == target_st.st_ino && after.st_size == 1);
  // A directory that is not there sweeps nothing.
  FUZZ_CHECK(tavisk::stage::sweepStaleDownloads(dir + "/missing", kMinAge) == 0);

  locks.clear();
  for (const Entry& e : entries) {
    const std::string path = dir + "/" + e.name;
    if (e.kind == Kind::kDir) {
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }
  FUZZ_CHECK(::rmdir(dir.c_str()) == 0);
  return 0;
}
