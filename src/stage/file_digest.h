// The SHA-256 digest of a download, computed while the file is written.
//
// One FileDigest per transfer: the client's write callback calls Advance,
// the fetch calls Finish once the transfer has ended. Its own thread (when
// it could be started) only reads the file and the digest context.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "common/wait.h"
#include "stage/curl_loader.h"

namespace tavisk::stage {

// "out of memory": reporting an allocation failure must not allocate, so
// the text fits in the string's own buffer and the sentinel is made in
// static storage. The fetch reports a callback that threw with it too, and
// the URL check a parser that could not be made.
extern const Error ErrOutOfMemory;

// The digest of the temporary file, computed behind the writer on a thread
// of its own: the write callback reports how far the file is written, and
// the thread reads that part back (from the page cache) and hashes it. A
// 256 MiB asset costs ~150 ms of SHA-256 here, which then overlaps the
// transfer instead of adding to it. Without a thread (it could not be
// started) the callback hashes each chunk itself.
class FileDigest {
 public:
  // Hashes the file `fd` into `md`, a context started with StartSha256.
  FileDigest(const CryptoApi* crypto, EVP_MD_CTX* md, int fd);
  // Stops the thread without waiting for the rest of the file.
  ~FileDigest() = default;
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // `p`, `n`: the chunk just written; `written`: the file's length now.
  void Advance(const char* p, size_t n, int64_t written);

  // Waits until everything written is hashed; fails when reading back or
  // hashing did.
  Error Finish();

 private:
  // The task's body.
  void hash();

  const CryptoApi* crypto_;
  EVP_MD_CTX* md_;
  int fd_;
  bool inline_ = false;
  int64_t written_ = 0;  // guarded by the task's lock
  bool done_ = false;    // guarded by the task's lock
  Error err_;            // written by the thread, read after the join
  // Last: stopped and joined before the state above goes.
  BackgroundTask task_;
};

}  // namespace tavisk::stage
