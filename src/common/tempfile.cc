#include "common/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/sys.h"

namespace tavisk {

namespace {

// lstat and unlink with EINTR retried (a network or FUSE file system can
// be interrupted); 0 or the errno of the failure.
int lstatOf(const std::string& path, struct stat* st) {
  for (;;) {
    if (::lstat(path.c_str(), st) == 0) return 0;
    const int err = errno;
    if (err != EINTR) return err;
  }
}

int unlinkOf(const std::string& path) {
  for (;;) {
    if (::unlink(path.c_str()) == 0) return 0;
    const int err = errno;
    if (err != EINTR) return err;
  }
}

// Nothing stands at the path: no leftover.
bool absent(int err) { return err == ENOENT || err == ENOTDIR; }

// A temporary file that stays behind is named in the log, so that it can be
// found; the next start's sweep of the temporary directory removes it.
void logLeftover(const Error& cause) { Log("tavisk-app: temporary file left behind: " + cause.message()); }

}  // namespace

std::string DefaultTempDir() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::move(o.fd_)),
      known_(o.known_),
      dev_(o.dev_),
      ino_(o.ino_),
      unknown_(std::move(o.unknown_)) {
  o.path_.clear();
  o.known_ = false;
  o.unknown_ = Error();
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    known_ = o.known_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    unknown_ = std::move(o.unknown_);
    o.path_.clear();
    o.known_ = false;
    o.unknown_ = Error();
  }
  return *this;
}

Result<TempFile> TempFile::Create(std::string_view dir, std::string_view prefix) {
  std::string tmpl(dir);
  tmpl += '/';
  tmpl += prefix;
  tmpl += "XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  TempFile t;
  t.fd_ = TRY(sys::Mkostemp(buf.data(), O_CLOEXEC, tmpl));
  t.path_.assign(buf.data());
  const Result<struct stat> st = sys::Fstat(t.fd_.get(), t.path_);
  if (!st.ok()) {
    // Without its identity the file could never be removed safely.
    ::unlink(t.path_.c_str());
    return st.error();
  }
  t.known_ = true;
  t.dev_ = st->st_dev;
  t.ino_ = st->st_ino;
  return t;
}

TempFile TempFile::Adopt(std::string path) {
  TempFile t;
  struct stat st;
  const int err = lstatOf(path, &st);
  if (err == 0) {
    t.known_ = true;
    t.dev_ = st.st_dev;
    t.ino_ = st.st_ino;
  } else if (!absent(err)) {
    t.unknown_ = SysError("lstat", path, err);
  }
  t.path_ = std::move(path);
  return t;
}

void TempFile::Remove() {
  fd_.reset();
  if (unknown_) {
    logLeftover(unknown_);
  } else if (known_) {
    struct stat now;
    int err = lstatOf(path_, &now);
    // Another file under the name: ours was renamed away, and the name is
    // someone else's now.
    if (err == 0 && (now.st_dev != dev_ || now.st_ino != ino_)) err = ENOENT;
    if (err == 0) {
      err = unlinkOf(path_);
      if (err != 0 && !absent(err)) logLeftover(SysError("unlink", path_, err));
    } else if (!absent(err)) {
      logLeftover(SysError("lstat", path_, err));
    }
  }
  known_ = false;
  unknown_ = Error();
  path_.clear();
}

}  // namespace tavisk
