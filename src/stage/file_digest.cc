/*
 * Keeps a SHA-256 digest of a file that is still being written, with Advance called for each
 * written chunk and Finish called once at the end. When the background task starts, Advance only
 * publishes the file's new length under the task's lock, and hash reads that range back with pread
 * and feeds it to the digest. Otherwise Advance hashes each chunk itself. Finish sets the done
 * flag, joins the task and returns the recorded error.
 */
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

FileDigest::FileDigest(const CryptoApi* crypto, EVP_MD_CTX* md, int fd) : crypto_(crypto), md_(md), fd_(fd) {
  // When Start returns false, no thread runs hash, so every later Advance hashes its chunk
  // directly.
  inline_ = !task_.Start([this] { hash(); });
}

void FileDigest::Advance(const char* p, size_t n, int64_t written) {
  if (inline_) {
    // After the first failure, later chunks are skipped, so err_ keeps that first error.
    if (!err_ && crypto_->digest_update(md_, p, n) != 1) err_ = digestUpdateFailed();
    return;
  }
  task_.Notify([&] { written_ = written; });
}

Error FileDigest::Finish() {
  task_.Notify([&] { done_ = true; });
  task_.Join();
  // Only the buffer's allocation can throw.
  if (task_.Threw()) err_ = ErrOutOfMemory;
  return err_;
}

void FileDigest::hash() {
  std::vector<char> buf(1 << 20);
  int64_t hashed = 0;
  for (;;) {
    int64_t upto = 0;
    bool done = false;
    // False once the owner stopped the task: the rest is not wanted.
    if (!task_.WaitUntil([&] {
          upto = written_;
          done = done_;
          return upto > hashed || done;
        })) {
      return;
    }
    // Returns only once everything reported is hashed: if done arrives with bytes still pending,
    // the inner loop hashes them first.
    if (upto == hashed && done) return;
    while (hashed < upto) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), upto - hashed));
      ssize_t r = ::pread(fd_, buf.data(), want, hashed);
      if (r < 0 && errno == EINTR) continue;
      // A zero read means the file is shorter than the length that Advance reported.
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
