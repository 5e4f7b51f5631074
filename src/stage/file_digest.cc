#include "stage/file_digest.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace tavisk::stage {
namespace {

constexpr char kOutOfMemoryText[] = "out of memory";

// The digest library refused a chunk: the digest no longer covers the file.
Error digestUpdateFailed() { return Error::New("cannot update sha256 digest"); }

}  // namespace

constinit const Error ErrOutOfMemory{Error::Sentinel<kOutOfMemoryText>{}};

FileDigest::FileDigest(const CryptoApi* crypto, EVP_MD_CTX* md, int fd)
    : crypto_(crypto), md_(md), fd_(fd) {
  try {
    thread_ = std::thread([this] { Loop(); });
  } catch (...) {
    inline_ = true;
  }
}

FileDigest::~FileDigest() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    abort_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void FileDigest::Advance(const char* p, size_t n, int64_t written) {
  if (inline_) {
    if (!err_ && crypto_->digest_update(md_, p, n) != 1) err_ = digestUpdateFailed();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = written;
  }
  cv_.notify_one();
}

Error FileDigest::Finish() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  return err_;
}

void FileDigest::Loop() noexcept {
  try {
    Hash();
  } catch (...) {
    err_ = ErrOutOfMemory;
  }
}

void FileDigest::Hash() {
  std::vector<char> buf(1 << 20);
  int64_t hashed = 0;
  for (;;) {
    int64_t upto;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return written_ > hashed || done_; });
      if (abort_ || (written_ == hashed && done_)) return;
      upto = written_;
    }
    while (hashed < upto) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), upto - hashed));
      ssize_t r = ::pread(fd_, buf.data(), want, hashed);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err_ = r < 0 ? SysError("read back for sha256", errno) : Error::New("read back for sha256: short file");
        return;
      }
      if (crypto_->digest_update(md_, buf.data(), static_cast<size_t>(r)) != 1) {
        err_ = digestUpdateFailed();
        return;
      }
      hashed += r;
    }
  }
}

}  // namespace tavisk::stage
