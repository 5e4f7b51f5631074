#include "stage/beneath.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <utility>
#include <vector>

#include "common/sys.h"
#include "stage/paths.h"

namespace tavisk::stage {

namespace {
constexpr char kOutsideRootText[] = "a symbolic link leads outside the app root";
}  // namespace

constinit const Error ErrOutsideRoot{Error::Sentinel<kOutsideRootText>{}};

namespace {

// The kernel's own bound on links in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;
// Names tried for a file beside its target before giving up.
constexpr int kBesideAttempts = 100;

std::atomic<bool> g_walk_for_tests{false};
// Cleared on the first ENOSYS: the kernel has no openat2.
std::atomic<bool> g_have_openat2{true};

// The elements of `p` pushed onto `todo` so that the first is at the back.
void pushComponents(std::vector<std::string>* todo, std::string_view p) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo->push_back(std::move(*it));
}

// Replaces the link open at `link` (O_PATH) by its target's elements;
// false with errno set for an absolute target, an empty one, or one link
// too many.
bool followLink(int link, std::vector<std::string>* todo, int* links) {
  if (++*links > kMaxLinks) {
    errno = ELOOP;
    return false;
  }
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link, "", target, sizeof target);
  if (n < 0) return false;
  if (n == 0 || static_cast<size_t>(n) == sizeof target) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  if (target[0] == '/') {
    errno = EXDEV;
    return false;
  }
  pushComponents(todo, std::string_view(target, static_cast<size_t>(n)));
  return true;
}

// What RESOLVE_BENEATH does, one element at a time: every element is
// opened O_NOFOLLOW below the one before, a link is read and its target
// walked in its place, and ".." may only return to a directory that the
// walk itself entered.
int walkBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> todo;
  pushComponents(&todo, rel);
  std::vector<UniqueFd> entered;
  int links = 0;
  auto cur = [&] { return entered.empty() ? dirfd : entered.back().get(); };
  if (todo.empty()) return ::openat(dirfd, ".", flags, mode);
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "." || name == "..") {
      if (name == "..") {
        if (entered.empty()) {
          errno = EXDEV;
          return -1;
        }
        entered.pop_back();
      }
      if (todo.empty()) return ::openat(cur(), ".", flags, mode);
      continue;
    }
    if (todo.empty()) {
      const int fd = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode);
      if (fd >= 0) return fd;
      const int err = errno;
      // O_NOFOLLOW refuses a link with ELOOP (ENOTDIR with O_DIRECTORY):
      // the link is then followed like any other, unless the caller asked
      // not to.
      if ((flags & O_NOFOLLOW) != 0 || (err != ELOOP && err != ENOTDIR)) {
        errno = err;
        return -1;
      }
      UniqueFd link(::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
      struct stat st;
      if (!link || ::fstat(link.get(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        errno = err;
        return -1;
      }
      if (!followLink(link.get(), &todo, &links)) return -1;
      continue;
    }
    UniqueFd next(::openat(cur(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (!followLink(next.get(), &todo, &links)) return -1;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    entered.push_back(std::move(next));
  }
  errno = ENOENT;  // not reached: the last element returns
  return -1;
}

// The error of a call on `path` that failed with `err`; a way out of the
// root reads as such rather than as EXDEV's "invalid cross-device link".
Error pathError(std::string_view call, const std::string& path, int err) {
  if (err == EXDEV) return Error::Wrapf(std::string(call) + " " + path + ": ", ErrOutsideRoot);
  return SysError(call, path, err);
}

std::string randomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (early boot): O_EXCL still makes the name ours.
    static std::atomic<unsigned> counter{0};
    const unsigned long v =
        static_cast<unsigned long>(::getpid()) * 7919u + counter++ + static_cast<unsigned long>(::time(nullptr));
    for (size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(v >> (i * 3));
  }
  std::string out;
  for (unsigned char b : bytes) out.push_back(kChars[b % (sizeof kChars - 1)]);
  return out;
}

}  // namespace

int openBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  if (!g_walk_for_tests.load(std::memory_order_relaxed) && g_have_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EAGAIN: a rename elsewhere raced with a ".." of the lookup.
      if (errno == EINTR || errno == EAGAIN) continue;
      // Some container filters answer EPERM for a system call they do not
      // know: the walk then decides, and gives the same answer where the
      // EPERM was the file's own.
      if (errno == EPERM) return walkBeneath(dirfd, path, flags, mode);
      if (errno != ENOSYS) return -1;
      g_have_openat2.store(false, std::memory_order_relaxed);
      break;
    }
  }
  return walkBeneath(dirfd, path, flags, mode);
}

Result<std::string> readDataFile(const std::string& path, size_t limit) {
  // Errors name `path` itself, also when its directory is what failed.
  auto openError = [&](int err) {
    Error e = pathError("open", path, err);
    if (err == ENOENT) return Error::Wrap(e.message(), ErrNotExist);
    return e;
  };
  UniqueFd dir(::open(dirPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!dir) return openError(errno);
  const std::string_view p = path;
  const std::string name(p.substr(p.rfind('/') == std::string_view::npos ? 0 : p.rfind('/') + 1));
  UniqueFd fd(openBeneath(dir.get(), name.empty() ? "." : name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return openError(errno);
  const struct stat st = TRY(sys::Fstat(fd.get(), path));
  if (S_ISDIR(st.st_mode)) return SysError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + path + ": not a regular file");
  const std::string tooLarge = "read " + path + ": larger than " + std::to_string(limit) + " bytes";
  if (static_cast<unsigned long long>(st.st_size) > limit) return Error::New(tooLarge);
  std::string content;
  char buf[1 << 16];
  for (;;) {
    const size_t n = TRY(sys::Read(fd.get(), buf, sizeof buf, path));
    if (n == 0) return content;
    // A file that grows while it is read stops at the bound too.
    if (content.size() + n > limit) return Error::New(tooLarge);
    content.append(buf, n);
  }
}

void walkComponentsForTests(bool on) { g_walk_for_tests.store(on, std::memory_order_relaxed); }

Result<RootDir> RootDir::Open(const std::string& path) {
  const std::string dir = dirOrDot(path);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return SysError("open", dir, errno);
  return RootDir(std::move(fd), dir);
}

std::string RootDir::Join(std::string_view rel) const { return joinPath({path_, rel}); }

Result<UniqueFd> RootDir::OpenFile(std::string_view rel, int flags, mode_t mode) const {
  UniqueFd fd(openBeneath(fd_.get(), rel, flags | O_CLOEXEC, mode));
  if (!fd) return pathError("open", Join(rel), errno);
  return fd;
}

Result<UniqueFd> RootDir::MkdirAll(std::string_view rel) const {
  constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
  const std::string clean = cleanPath(rel);
  UniqueFd parent(openBeneath(fd_.get(), ".", kDirFlags));
  if (!parent) return pathError("mkdir", path_, errno);
  if (clean == ".") return parent;
  size_t i = 0;
  while (i <= clean.size()) {
    size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    const std::string prefix = clean.substr(0, j);
    const std::string name = clean.substr(i, j - i);
    i = j + 1;
    // Each prefix is resolved from the root, so that a link on the way may
    // lead anywhere below the root, not only below its own directory.
    UniqueFd dir(openBeneath(fd_.get(), prefix, kDirFlags));
    if (!dir && errno == ENOENT) {
      // mkdirat never follows a link in the last element: one standing
      // there (dangling) is EEXIST, and the open below says what it is.
      if (::mkdirat(parent.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        return pathError("mkdir", Join(prefix), errno);
      }
      dir.reset(openBeneath(fd_.get(), prefix, kDirFlags));
    }
    if (!dir) return pathError("mkdir", Join(prefix), errno);
    parent = std::move(dir);
  }
  return parent;
}

Result<BesideFile> BesideFile::Create(int dirfd, const std::string& display, const std::string& name, mode_t mode) {
  // ".<name>.<8 characters>" within NAME_MAX (255) for any name.
  const std::string stem = "." + name.substr(0, 200) + ".";
  std::string tmp;
  int err = EEXIST;
  for (int attempt = 0; attempt < kBesideAttempts && err == EEXIST; ++attempt) {
    tmp = stem + randomSuffix();
    UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) return BesideFile(dirfd, display, name, tmp, std::move(fd));
    err = errno;
  }
  return SysError("open", display + "/" + tmp, err);
}

BesideFile::~BesideFile() {
  if (!tmp_.empty()) (void)::unlinkat(dirfd_, tmp_.c_str(), 0);
}

BesideFile::BesideFile(BesideFile&& o) noexcept
    : dirfd_(o.dirfd_),
      display_(std::move(o.display_)),
      name_(std::move(o.name_)),
      tmp_(std::exchange(o.tmp_, std::string())),
      fd_(std::move(o.fd_)) {}

Error BesideFile::Publish() {
  RETURN_IF_ERROR(sys::Fsync(fd_.get(), path()));
  RETURN_IF_ERROR(sys::Close(std::move(fd_), path()));
  // rename(2) replaces the entry `name_` itself: a link there is not
  // followed, a FIFO there is not opened.
  RETURN_IF_ERROR(sys::RenameAt(dirfd_, tmp_, dirfd_, name_, display_ + "/" + name_));
  tmp_.clear();
  return Error();
}

}  // namespace tavisk::stage
