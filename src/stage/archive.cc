#include "stage/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/fd.h"
#include "common/sys.h"
#include "common/text.h"
#include "common/wait.h"
#include "process/env.h"
#include "process/run.h"
#include "stage/files.h"
#include "stage/paths.h"
#include "stage/step.h"

namespace tavisk::stage {
namespace {

// A listing line may hold up to 1 MiB, its line end included.
constexpr size_t kMaxListingLine = 1 << 20;
// The names a listing check keeps (symbolic links, writable members) take
// at most 16 MiB, each counted with what its set or list entry costs:
// some 100,000 names of a typical length.
constexpr size_t kMaxRememberedNames = 16 << 20;
constexpr size_t kEntryCost = 96;
// How much of an unreadable listing line its error shows.
constexpr size_t kShownLine = 120;

// The names in the app root that belong to the adapter and the daemon, not
// to an archive.
constexpr std::string_view kMarkerDir = ".staged";
constexpr std::string_view kDaemonFiles[] = {"install.json", "manifest.json"};

// One member of a verbose listing:
//   <type><rwxrwxrwx> <uid>/<gid> <size or major,minor> <date> <time> "<name>"
// with ` -> "<target>"` after a symbolic link's name and ` link to
// "<target>"` after a hard link's, names in C quoting.
struct listedMember {
  char type = 0;
  bool groupOrOtherWrite = false;
  std::string name;
  std::string target;
};

// Decodes the C-quoted string that starts at s[*pos] (a '"'), leaving *pos
// past its closing quote. tar escapes '"', '\\' and every byte that is not
// printable ASCII in the C locale.
bool unquoteC(std::string_view s, size_t* pos, std::string* out) {
  size_t i = *pos;
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i == s.size()) return false;
    switch (s[i]) {
      case 'a': out->push_back('\a'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'v': out->push_back('\v'); break;
      case '\\':
      case '"':
      case '?': out->push_back(s[i]); break;
      default: {
        if (s[i] < '0' || s[i] > '7') return false;
        unsigned v = 0;
        for (int n = 0; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n, ++i) v = v * 8 + (s[i] - '0');
        --i;
        if (v > 0xff) return false;
        out->push_back(static_cast<char>(v));
      }
    }
  }
  return false;
}

bool parseMember(std::string_view line, listedMember* m) {
  // The fields before the name (mode, numeric owners, size, date) hold no
  // '"'; the name's opening quote is the line's first.
  if (line.size() < 11 || line[10] != ' ') return false;
  m->type = line[0];
  m->groupOrOtherWrite = line[5] == 'w' || line[8] == 'w';
  size_t pos = line.find('"');
  if (pos == std::string_view::npos || !unquoteC(line, &pos, &m->name)) return false;
  // Other kinds are refused by their type, whatever follows their name
  // (a volume label's "--Volume Header--").
  if (m->type == '-' || m->type == 'd') return pos == line.size();
  if (m->type != 'l' && m->type != 'h') return true;
  const std::string_view sep = m->type == 'l' ? " -> " : " link to ";
  if (line.substr(pos, sep.size()) != sep) return false;
  pos += sep.size();
  return unquoteC(line, &pos, &m->target) && pos == line.size();
}

// Whether `p` has an element "..".
bool hasDotDot(std::string_view p) {
  for (size_t i = 0; i <= p.size();) {
    size_t j = std::min(p.find('/', i), p.size());
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Whether a symbolic link in the directory `dir` (cleaned, relative) with
// `target` stays at or below the root. ".." may only lead: below a real
// directory it climbs exactly one level, but after an element that is
// itself a link it climbs from wherever that link leads, which a lexical
// test cannot know.
bool symlinkStaysInside(std::string_view dir, std::string_view target) {
  if (!target.empty() && target[0] == '/') return false;
  size_t depth = 0;
  if (dir != ".") depth = 1 + std::count(dir.begin(), dir.end(), '/');
  size_t climbs = 0;
  bool descended = false;
  for (size_t i = 0; i <= target.size();) {
    size_t j = std::min(target.find('/', i), target.size());
    std::string_view part = target.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return false;
      ++climbs;
    } else {
      descended = true;
    }
  }
  return climbs <= depth;
}

}  // namespace

listingCheck::listingCheck()
    : lines_(kMaxListingLine, [this](std::string_view line) {
        if (TrimSpace(line).empty()) return true;
        first_ = checkLine(line);
        return first_.ok();
      }) {}

bool listingCheck::remember(size_t n) {
  n += kEntryCost;
  if (n > kMaxRememberedNames - remembered_) return false;
  remembered_ += n;
  return true;
}

Error listingCheck::checkLine(std::string_view line) {
  listedMember m;
  if (!parseMember(line, &m)) {
    return Error::New("tar listing: unreadable line " + Quote(line.substr(0, kShownLine)));
  }
  const std::string& name = m.name;
  if (!name.empty() && name[0] == '/') return Error::New("unsafe absolute path " + Quote(name) + " in archive");
  if (hasDotDot(name)) return Error::New("unsafe traversal path " + Quote(name) + " in archive");
  const std::string clean = cleanPath(name);
  if (clean == kMarkerDir || clean.rfind(std::string(kMarkerDir) + "/", 0) == 0) {
    return Error::New("unsafe marker path " + Quote(name) + " in archive");
  }
  for (std::string_view daemon : kDaemonFiles) {
    if (clean == daemon) return Error::New("unsafe reserved path " + Quote(name) + " in archive");
  }
  if (std::string link = linkOnTheWay(clean, false); !link.empty()) {
    return Error::New("unsafe path " + Quote(name) + " through link " + Quote(link) + " in archive");
  }
  switch (m.type) {
    case '-':
    case 'd':
      if (m.groupOrOtherWrite) {
        if (!remember(clean.size())) return Error::New("tar listing: too many names to keep");
        writable_.push_back({clean, m.type == 'd'});
      }
      return Error();
    case 'l':
      if (clean == "." || !symlinkStaysInside(dirPath(clean), m.target)) {
        return Error::New("unsafe symlink " + Quote(name) + " -> " + Quote(m.target) + " in archive");
      }
      if (!remember(clean.size())) return Error::New("tar listing: too many names to keep");
      links_.insert(clean);
      return Error();
    case 'h':
      // A hard link to a symbolic link is one more symbolic link, with the
      // same target read from another directory.
      if (clean == "." || (!m.target.empty() && m.target[0] == '/') || hasDotDot(m.target) ||
          !linkOnTheWay(cleanPath(m.target), true).empty()) {
        return Error::New("unsafe hard link " + Quote(name) + " -> " + Quote(m.target) + " in archive");
      }
      return Error();
    case 'b':
    case 'c': return Error::New("unsafe device " + Quote(name) + " in archive");
    case 'p': return Error::New("unsafe fifo " + Quote(name) + " in archive");
    case 's': return Error::New("unsafe socket " + Quote(name) + " in archive");
    default:
      return Error::New("unsafe member type " + Quote(std::string_view(&m.type, 1)) + " of " + Quote(name) +
                        " in archive");
  }
}

std::string listingCheck::linkOnTheWay(const std::string& clean, bool orAtEnd) const {
  if (links_.empty()) return "";
  for (size_t slash = clean.find('/'); slash != std::string::npos; slash = clean.find('/', slash + 1)) {
    std::string dir = clean.substr(0, slash);
    if (links_.count(dir) != 0) return dir;
  }
  if (orAtEnd && links_.count(clean) != 0) return clean;
  return "";
}

Error listingCheck::Finish() {
  lines_.Finish();
  if (lines_.too_long()) return Error::New("tar listing: line too long");
  return first_;
}

namespace {

Error listArchive(const Context& parent, const std::string& archive, listingCheck* check) {
  Result<std::string> tar = LookPath("tar", PathEnv());
  if (!tar.ok()) return Error::Wrapf("tar -tzf (list): ", tar.error());
  ProcessSpec spec;
  spec.path = *tar;
  spec.argv = {"tar", "--numeric-owner", "--quoting-style=c", "-tvzf", archive};
  // The C locale keeps " link to " untranslated and every byte that is not
  // printable ASCII escaped. With TZ set, the C library does not look at
  // /etc/localtime again for each member's date: 100,000 members listed in
  // 0.56 s instead of 1.0 s (tar -tzf, without dates, takes 0.5 s).
  spec.env = CurrentEnviron();
  spec.env.push_back("LC_ALL=C");
  spec.env.push_back("TZ=UTC");
  spec.env = DedupeEnv(spec.env);
  containStagingChild(&spec);
  CancelHandle cancel;
  Context ctx = Context::WithTimeout(parent, stepTimeout, &cancel);
  // The whole listing is read, also past an offending line: a failing tar
  // must fail as such, whatever the members it printed first.
  capBuffer dropped(0);
  ProcessOutcome o = RunProcess(ctx, spec, check, &dropped);
  if (Error e = ClassifyOutcome(o).failure) return Error::Wrapf("tar -tzf (list): ", e);
  return check->Finish();
}

}  // namespace

Error assertSafeArchive(const Context& ctx, const std::string& archive) {
  listingCheck check;
  return listArchive(ctx, archive, &check);
}

namespace {

// While tar unpacks, writes back what it has written so far every
// kWritebackEvery, so that the sync that makes the members durable has
// little left to write: unpacking is bound by decompression, and the disk
// writes run beside it. The first failing pass ends the passes, and its
// error fails the unpacking: it is the kernel's one report of that error
// to this descriptor (the app root's, which the final sync uses too).
// Without a thread the final sync does all the work.
class backgroundWriteback {
 public:
  static constexpr std::chrono::milliseconds kWritebackEvery{100};

  // `fd` (the directory `dir`, not owned) outlives the object.
  backgroundWriteback(const std::string& dir, int fd, syncFsFn sync) : dir_(dir), sync_(sync), fd_(fd) {
    (void)task_.Start([this] { loop(); });
  }
  backgroundWriteback(const backgroundWriteback&) = delete;
  backgroundWriteback& operator=(const backgroundWriteback&) = delete;

  // Ends the passes; the error of the one that failed, if any.
  Error Stop() {
    task_.Stop();
    task_.Join();
    if (failedErrno_ != 0) return SysError("syncfs", dir_, failedErrno_);
    return Error();
  }

 private:
  void loop() {
    while (task_.Sleep(kWritebackEvery)) {
      if (sync_(fd_) != 0) {
        failedErrno_ = errno;
        return;
      }
    }
  }

  const std::string dir_;
  const syncFsFn sync_;
  const int fd_;
  int failedErrno_ = 0;  // written by the task, read after it is joined
  BackgroundTask task_;  // last: stopped and joined before the rest goes
};

// Opens the member `name` (cleaned, relative) below `root` without
// following a link on the way or at its end: O_PATH, so that nothing but
// the lookup happens. An empty descriptor with errno ENOENT, ENOTDIR or
// ELOOP when no such member is reachable that way.
UniqueFd openBeneath(int root, const std::string& name) {
  UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!cur || name == ".") return cur;
  for (size_t i = 0; i < name.size();) {
    size_t j = std::min(name.find('/', i), name.size());
    const std::string part = name.substr(i, j - i);
    const int flags = O_PATH | O_NOFOLLOW | O_CLOEXEC | (j < name.size() ? O_DIRECTORY : 0);
    cur = UniqueFd(::openat(cur.get(), part.c_str(), flags));
    if (!cur) return cur;
    i = j + 1;
  }
  return cur;
}

bool unreachable(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

// Whether the directory `name` exists below `root` before unpacking.
bool dirExists(int root, const std::string& name) {
  UniqueFd fd = openBeneath(root, name);
  struct stat st;
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Clears group and other write on the member `name` when it is a regular
// file or a directory; anything else there, or nothing, is left alone.
Error clearGroupOtherWrite(int root, const std::string& dir, const std::string& name) {
  const std::string path = joinPath({dir, name});
  UniqueFd found = openBeneath(root, name);
  if (!found) {
    if (unreachable(errno)) return Error();
    return SysError("open", path, errno);
  }
  const struct stat st = TRY(sys::Fstat(found.get(), path));
  if ((!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return Error();
  // fchmod needs a descriptor opened for real; /proc/self/fd/N would work
  // only where /proc is mounted. Opening the path again is safe as long as
  // it is the same inode: O_NOFOLLOW and O_NONBLOCK keep anything swapped
  // in from being followed or blocking.
  UniqueFd parent = openBeneath(root, dirPath(name));
  if (!parent) return unreachable(errno) ? Error() : SysError("open", path, errno);
  const size_t slash = name.rfind('/');
  const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
  UniqueFd fd(::openat(parent.get(), name == "." ? "." : last.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return unreachable(errno) ? Error() : SysError("open", path, errno);
  const struct stat again = TRY(sys::Fstat(fd.get(), path));
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino) return Error();
  return sys::Fchmod(fd.get(), again.st_mode & 07777 & ~(S_IWGRP | S_IWOTH), path);
}

}  // namespace

// One syncfs writes back every member and directory tar created with one
// journal commit; an fsync per member costs a commit each (see
// bench/durable_staging.sh for both).
Error unpackedArchive::Sync() { return sys::Syncfs(fd_.get(), dir_); }

Result<unpackedArchive> extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir,
                                     syncFsFn backgroundSync) {
  listingCheck check;
  RETURN_IF_ERROR(listArchive(ctx, archive, &check));
  const std::string target = dirOrDot(dir);
  RETURN_IF_ERROR(mkdirAll(target));
  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return SysError("open", target, errno);

  // Members to mend after tar, as root: a directory that exists now keeps
  // its mode, as --no-overwrite-dir keeps it.
  std::vector<std::string> mend;
  if (::geteuid() == 0) {
    for (const listingCheck::writableMember& m : check.writable()) {
      if (!m.dir || !dirExists(root.get(), m.name)) mend.push_back(m.name);
    }
  }
  {
    backgroundWriteback writeback(target, root.get(), backgroundSync ? backgroundSync : &::syncfs);
    if (Error e = runStep(
            ctx, LookPath("tar", PathEnv()),
            {"tar", "-xzf", archive, "-C", target, "--no-same-owner", "--no-same-permissions", "--no-overwrite-dir"},
            stepTimeout, "tar -xzf")) {
      return e;
    }
    RETURN_IF_ERROR(writeback.Stop());
  }
  for (const std::string& name : mend) {
    RETURN_IF_ERROR(clearGroupOtherWrite(root.get(), target, name));
  }
  return unpackedArchive(target, std::move(root));
}

}  // namespace tavisk::stage
