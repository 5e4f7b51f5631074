#include "stage/fetch.h"

#include <curl/curl.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/sys.h"
#include "common/tempfile.h"
#include "common/text.h"
#include "stage/curl_loader.h"
#include "stage/http_head.h"
#include "stage/url_check.h"

namespace tavisk::stage {
namespace {

std::string hexOf(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) AppendHexByte(&out, p[i]);
  return out;
}

// The temporary download's name: this prefix and mkostemp's six characters.
constexpr char kTempPrefix[] = "lodray-asset-";

// Hosts that never go through a proxy when the environment names no
// exceptions of its own.
constexpr char kLoopbackNoProxy[] = "localhost,127.0.0.0/8,::1";

// Handles freed through the loaded libraries.
using CurlPtr = std::unique_ptr<CURL, void (*)(CURL*)>;

// Reporting an allocation failure must not allocate: the text fits in the
// string's own buffer and the sentinel is made in static storage.
constexpr char kOutOfMemoryText[] = "out of memory";
constinit const Error ErrOutOfMemory{Error::Sentinel<kOutOfMemoryText>{}};

// The digest library refused a chunk: the digest no longer covers the file.
Error digestUpdateFailed() { return Error::New("cannot update sha256 digest"); }

// The digest of the temporary file, computed behind the writer on a thread
// of its own: the write callback reports how far the file is written, and
// the thread reads that part back (from the page cache) and hashes it. A
// 256 MiB asset costs ~150 ms of SHA-256 here, which then overlaps the
// transfer instead of adding to it. Without a thread (it could not be
// started) the callback hashes each chunk itself.
class FileDigest {
 public:
  FileDigest(const CryptoApi* crypto, EVP_MD_CTX* md, int fd) : crypto_(crypto), md_(md), fd_(fd) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (...) {
      inline_ = true;
    }
  }
  ~FileDigest() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
      abort_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  FileDigest(const FileDigest&) = delete;
  FileDigest& operator=(const FileDigest&) = delete;

  // `p`, `n`: the chunk just written; `written`: the file's length now.
  void Advance(const char* p, size_t n, int64_t written) {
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

  // Waits until everything written is hashed; fails when reading back or
  // hashing did.
  Error Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  // The thread's entry: nothing may escape it.
  void Loop() noexcept {
    try {
      Hash();
    } catch (...) {
      err_ = ErrOutOfMemory;
    }
  }

  void Hash() {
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

  const CryptoApi* crypto_;
  EVP_MD_CTX* md_;
  int fd_;
  bool inline_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_ = 0;
  bool done_ = false;
  bool abort_ = false;
  Error err_;  // written by the thread, read after the join
};

// State shared with the client's callbacks for one transfer.
struct Transfer {
  const Context* ctx = nullptr;
  const CurlApi* api = nullptr;
  const CryptoApi* crypto = nullptr;
  CURL* curl = nullptr;
  int64_t max_bytes = 0;

  // Head tracking: the header block under way names a redirect that the
  // client follows, or it is the final answer.
  HeadTracker head;
  bool head_done = false;  // the final answer's head arrived
  long status = 0;         // its status code
  bool status_refused = false;

  TempFile temp;    // the download, once created; removed unless released
  Error temp_err;   // the temporary file could not be created
  Error write_err;  // a write to it failed
  bool cap_reached = false;
  bool callback_failed = false;  // a callback caught an exception
  bool canceled = false;         // the context ended: the transfer was stopped
  int64_t written = 0;
  MdPtr md{nullptr, nullptr};
  // Declared last, so destroyed first: its thread reads `temp`'s file.
  std::unique_ptr<FileDigest> digest;
};

// Creates the temporary file once the final status is known to be 200.
bool createTemp(Transfer* t) {
  Result<TempFile> temp = TempFile::Create(DefaultTempDir(), kTempPrefix);
  if (!temp.ok()) {
    t->temp_err = temp.error();
    return false;
  }
  // Held until the file is closed: the lock tells the stale-download sweep
  // of other starts (stage/sweep.h) that this file is alive. A new file
  // cannot be swept in the moment before the lock: the sweep takes only
  // files older than a minute.
  if (::flock(temp->fd(), LOCK_EX | LOCK_NB) != 0) {
    t->temp_err = SysError("flock", temp->path(), errno);
    return false;
  }
  t->temp = std::move(*temp);
  t->digest = std::make_unique<FileDigest>(t->crypto, t->md.get(), t->temp.fd());
  return true;
}

// Reached the end of the final answer's head: test the status before any
// body byte is read, then create the file.
bool finalHead(Transfer* t, long code) {
  t->head_done = true;
  t->status = code;
  if (code != 200) {
    t->status_refused = true;
    return false;
  }
  return createTemp(t);
}

size_t onHeaderImpl(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (t->head_done) return len;  // trailers
  if (t->head.Feed(std::string_view(buf, len)) == HeadTracker::Line::kBlockEnd) {
    long code = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (t->head.AtBlockEnd(code) == HeadTracker::Block::kSkip) return len;
    return finalHead(t, code) ? len : 0;
  }
  return len;
}

size_t onWriteImpl(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  const size_t len = size * n;
  if (!t->head_done) {
    // A body without a head block seen (should not happen with HTTP/1.x
    // and 2); decide on the status now.
    long code = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!finalHead(t, code)) return 0;
  }
  const int64_t room = t->max_bytes - t->written;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), room));
  if (Error e = WriteAll(t->temp.fd(), std::string_view(p, take), t->temp.path())) {
    t->write_err = e;
    return 0;
  }
  t->written += static_cast<int64_t>(take);
  t->digest->Advance(p, take, t->written);
  if (take < len) {
    // The cap: stop reading here; the abort this causes is not an error.
    t->cap_reached = true;
    return take;
  }
  return len;
}

// The client calls these from C: nothing may unwind through it. An
// exception (an allocation failure creating the temporary file, say) stops
// the transfer and is reported once perform returns.
size_t onHeader(char* buf, size_t size, size_t n, void* ud) noexcept {
  try {
    return onHeaderImpl(buf, size, n, ud);
  } catch (...) {
    static_cast<Transfer*>(ud)->callback_failed = true;
    return 0;
  }
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) noexcept {
  try {
    return onWriteImpl(p, size, n, ud);
  } catch (...) {
    static_cast<Transfer*>(ud)->callback_failed = true;
    return 0;
  }
}

// Called by the client at least once a second while the transfer runs.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(ud);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

Error clientError(const CurlApi& api, CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  text = LowerFirst(std::move(text));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::Wrap(std::move(text), ErrDeadlineExceeded);
  return Error::New(std::move(text));
}

}  // namespace

std::string sha256Hex(std::string_view data) {
  Result<const CryptoApi*> crypto = loadCrypto();
  if (!crypto.ok()) return "";
  const CryptoApi& c = **crypto;
  const EVP_MD* algorithm = c.sha256();
  if (algorithm == nullptr) return "";
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  if (c.digest(data.data(), data.size(), d, &dn, algorithm, nullptr) != 1) return "";
  return hexOf(d, dn);
}

int sweepStaleDownloads(const std::string& dir, std::chrono::seconds minAge) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir_handle(::opendir(dir.c_str()), ::closedir);
  if (!dir_handle) return 0;
  DIR* d = dir_handle.get();
  const uid_t me = ::geteuid();
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.rfind(kTempPrefix, 0) != 0) continue;
    const std::string path = dir + "/" + std::string(name);
    // O_NOFOLLOW and the checks below make sure that only a regular file
    // of ours is judged, never what a link points at.
    UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (now - st.st_mtime < minAge.count()) continue;
    // A live download holds the lock; never wait for it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlink the name only while it still names the file judged above.
    struct stat now_st;
    if (::fstatat(::dirfd(d), e->d_name, &now_st, AT_SYMLINK_NOFOLLOW) != 0 || now_st.st_dev != st.st_dev ||
        now_st.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

Result<std::string> download(const Context& ctx, const std::string& url, const std::string& wantSHA) {
  return downloadWithLimits(ctx, url, wantSHA, fetchTimeout, maxAssetBytes);
}

Result<std::string> downloadWithLimits(const Context& ctx, const std::string& url, const std::string& wantSHA,
                                       std::chrono::milliseconds deadline, int64_t maxBytes) {
  if (Error e = checkURLText(url)) return Error::Wrap("stage: request " + url + ": " + e.message(), e);
  // The client and the digest are loaded here, on the first fetch; without
  // them nothing can be sent.
  Result<const CurlApi*> loadedCurl = loadCurl();
  if (!loadedCurl.ok()) return Error::Wrapf("stage: fetch " + url + ": ", loadedCurl.error());
  Result<const CryptoApi*> loadedCrypto = loadCrypto();
  if (!loadedCrypto.ok()) return Error::Wrapf("stage: fetch " + url + ": ", loadedCrypto.error());
  const CurlApi& api = **loadedCurl;
  const CryptoApi& crypto = **loadedCrypto;
  if (Error e = checkURLSyntax(api, url)) return Error::Wrap("stage: request " + url + ": " + e.message(), e);

  CurlPtr curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Error::New("stage: request " + url + ": cannot create http client");
  Transfer t;
  t.ctx = &ctx;
  t.api = &api;
  t.crypto = &crypto;
  t.curl = curl.get();
  t.max_bytes = maxBytes;
  Result<MdPtr> md = StartSha256(crypto);
  if (!md.ok()) return Error::Wrapf("stage: request " + url + ": ", md.error());
  t.md = std::move(md).value();

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  CURL* h = curl.get();
  const long ms = static_cast<long>(deadline.count());
  api.easy_setopt(h, CURLOPT_URL, url.c_str());
  api.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  api.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  api.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  api.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Nine redirects are followed; the tenth in a row ends the fetch.
  api.easy_setopt(h, CURLOPT_MAXREDIRS, 9L);
  api.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // Larger reads mean fewer callbacks, writes and digest updates: assets
  // run to hundreds of MiB.
  api.easy_setopt(h, CURLOPT_BUFFERSIZE, 512L * 1024);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  api.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  const char* caFile = getenv("SSL_CERT_FILE");
  if (caFile != nullptr && *caFile != '\0') api.easy_setopt(h, CURLOPT_CAINFO, caFile);
  const char* caDir = getenv("SSL_CERT_DIR");
  if (caDir != nullptr && *caDir != '\0') api.easy_setopt(h, CURLOPT_CAPATH, caDir);
  // One deadline for everything: the connect phase gets no shorter limit
  // of its own.
  api.easy_setopt(h, CURLOPT_TIMEOUT_MS, ms);
  api.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  api.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Proxies come from the environment; loopback bypasses them, as users
  // know from other HTTP clients, unless NO_PROXY or no_proxy is set and
  // so decides on its own.
  if (getenv("NO_PROXY") == nullptr && getenv("no_proxy") == nullptr) {
    api.easy_setopt(h, CURLOPT_NOPROXY, kLoopbackNoProxy);
  }
  api.easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  api.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  api.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = api.easy_perform(h);

  // From here the temporary file, if any, goes on every failure.
  auto fail = [&](Error err) -> Result<std::string> {
    t.digest.reset();
    t.temp.Remove();
    return err;
  };

  if (t.status_refused) {
    return fail(Error::New("stage: fetch " + url + ": HTTP " + std::to_string(t.status)));
  }
  if (t.canceled) return fail(Error::Wrapf("stage: download " + url + ": ", ctx.Err()));
  if (t.callback_failed) {
    return fail(Error::Wrapf((t.head_done ? "stage: download " : "stage: fetch ") + url + ": ", ErrOutOfMemory));
  }
  if (t.temp_err) return fail(Error::Wrapf("stage: temp file: ", t.temp_err));
  if (t.write_err) return fail(Error::Wrapf("stage: download " + url + ": ", t.write_err));
  const bool ok = rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cap_reached);
  if (!ok) {
    Error cause = clientError(api, rc, errbuf);
    if (t.head_done) return fail(Error::Wrapf("stage: download " + url + ": ", cause));
    return fail(Error::Wrapf("stage: fetch " + url + ": ", cause));
  }
  if (!t.head_done) {
    // A complete answer whose head block was not seen (no body either).
    long code = 0;
    api.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (!finalHead(&t, code)) {
      if (t.status_refused) {
        return fail(Error::New("stage: fetch " + url + ": HTTP " + std::to_string(t.status)));
      }
      return fail(Error::Wrapf("stage: temp file: ", t.temp_err));
    }
  }
  if (Error e = t.digest->Finish(); e) return fail(Error::Wrapf("stage: download " + url + ": ", e));
  t.digest.reset();
  t.temp.CloseFd();  // a close error is not reported

  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  if (crypto.digest_final_ex(t.md.get(), d, &dn) != 1) {
    return fail(Error::Wrapf("stage: download " + url + ": ", Error::New("cannot finish sha256 digest")));
  }
  std::string got = hexOf(d, dn);
  if (got != wantSHA) {
    return fail(Error::New("stage: sha256 mismatch for " + url + ": want " + wantSHA + ", got " + got +
                           " (refusing to install tampered or wrong artifact)"));
  }
  return t.temp.Release();
}

}  // namespace tavisk::stage
