#include "common/tempfile.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tavisk {

std::string DefaultTempDir() {
  const char* t = ::getenv("TMPDIR");
  if (t != nullptr && *t != '\0') return t;
  return "/tmp";
}

TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::move(o.fd_)), known_(o.known_), dev_(o.dev_), ino_(o.ino_) {
  o.path_.clear();
  o.known_ = false;
}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    fd_ = std::move(o.fd_);
    known_ = o.known_;
    dev_ = o.dev_;
    ino_ = o.ino_;
    o.path_.clear();
    o.known_ = false;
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
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return SysError("mkostemp", tmpl, errno);
  TempFile t;
  t.fd_.reset(fd);
  t.path_.assign(buf.data());
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Without its identity the file could never be removed safely.
    Error e = SysError("fstat", t.path_, errno);
    ::unlink(t.path_.c_str());
    return e;
  }
  t.known_ = true;
  t.dev_ = st.st_dev;
  t.ino_ = st.st_ino;
  return t;
}

TempFile TempFile::Adopt(std::string path) {
  TempFile t;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    t.known_ = true;
    t.dev_ = st.st_dev;
    t.ino_ = st.st_ino;
  }
  t.path_ = std::move(path);
  return t;
}

std::string TempFile::Release() {
  fd_.reset();
  known_ = false;
  return std::exchange(path_, std::string());
}

void TempFile::Remove() {
  fd_.reset();
  struct stat now;
  if (known_ && ::lstat(path_.c_str(), &now) == 0 && now.st_dev == dev_ && now.st_ino == ino_) {
    ::unlink(path_.c_str());
  }
  known_ = false;
  path_.clear();
}

}  // namespace tavisk
