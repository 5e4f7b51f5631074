#include "stage/fetch.h"

#include <curl/curl.h>
#include <errno.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "common/sys.h"
#include "common/tempfile.h"
#include "common/text.h"
#include "stage/curl_loader.h"
#include "stage/file_digest.h"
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

// Hosts that never go through a proxy when the environment names no
// exceptions of its own.
constexpr char kLoopbackNoProxy[] = "localhost,127.0.0.0/8,::1";

// Handles freed through the loaded libraries.
using curlPtr = std::unique_ptr<CURL, void (*)(CURL*)>;

// State shared with the client's callbacks for one transfer.
struct transferState {
  const Context* ctx = nullptr;
  const CurlApi* api = nullptr;
  const CryptoApi* crypto = nullptr;
  CURL* curl = nullptr;
  int64_t max_bytes = 0;
  int64_t writeback_chunk = kWritebackChunk;

  // Head tracking: the header block under way names a redirect that the
  // client follows, or it is the final answer.
  HeadTracker head;
  bool head_done = false;  // the final answer's head arrived
  long status = 0;         // its status code
  bool status_refused = false;

  TempFile temp;    // the download, once created; the caller's on success
  Error temp_err;   // the temporary file could not be created
  Error write_err;  // a write to it failed
  bool cap_reached = false;
  bool callback_failed = false;  // a callback caught an exception
  bool canceled = false;         // the context ended: the transfer was stopped
  int64_t written = 0;
  int64_t flushed = 0;  // bytes handed to writeback (see startWriteback)
  MdPtr md{nullptr, nullptr};
  // Declared last, so destroyed first: its thread reads `temp`'s file.
  std::unique_ptr<FileDigest> digest;
};

// Creates the temporary file once the final status is known to be 200.
bool createTemp(transferState* t) {
  Result<TempFile> temp = TempFile::Create(DefaultTempDir(), kDownloadPrefix);
  if (!temp.ok()) {
    t->temp_err = temp.error();
    return false;
  }
  // Held as long as the descriptor, which download() hands to its caller
  // with the file: the lock tells the stale-download sweep of other starts
  // (stage/sweep.h) that this file is alive. A new file
  // cannot be swept in the moment before the lock: the sweep takes only
  // files older than a minute.
  if (Error e = sys::Flock(temp->fd(), LOCK_EX | LOCK_NB, temp->path())) {
    t->temp_err = e;
    return false;
  }
  t->temp = std::move(*temp);
  t->digest = std::make_unique<FileDigest>(t->crypto, t->md.get(), t->temp.fd());
  return true;
}

// Reached the end of the final answer's head: test the status before any
// body byte is read, then create the file.
bool finalHead(transferState* t, long code) {
  t->head_done = true;
  t->status = code;
  if (code != 200) {
    t->status_refused = true;
    return false;
  }
  return createTemp(t);
}

size_t onHeaderImpl(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transferState*>(ud);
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

// Starts writeback of what was written since the last call, once that is
// at least the writeback chunk (kWritebackChunk, smaller only for the
// fuzzer): the file's data must be on disk before it is placed, and disk
// writes that run beside the transfer leave the final fsync little to wait
// for (256 MiB on ext4: the fsync at placing went from about 290 ms to
// 8 ms). It only starts the writes and waits for none.
// A failure here is not the download's: a write that fails in writeback is
// reported by the fsync that follows, and a file system without this call
// simply writes back later.
void startWriteback(transferState* t) {
  if (t->written - t->flushed < t->writeback_chunk) return;
  (void)::sync_file_range(t->temp.fd(), t->flushed, t->written - t->flushed, SYNC_FILE_RANGE_WRITE);
  t->flushed = t->written;
}

size_t onWriteImpl(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<transferState*>(ud);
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
  startWriteback(t);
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
    static_cast<transferState*>(ud)->callback_failed = true;
    return 0;
  }
}

size_t onWrite(char* p, size_t size, size_t n, void* ud) noexcept {
  try {
    return onWriteImpl(p, size, n, ud);
  } catch (...) {
    static_cast<transferState*>(ud)->callback_failed = true;
    return 0;
  }
}

// Called by the client at least once a second while the transfer runs.
int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<transferState*>(ud);
  if (t->ctx->Done()) {
    t->canceled = true;
    return 1;
  }
  return 0;
}

Error clientError(const CurlApi& api, CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] != '\0' ? errbuf : api.easy_strerror(rc);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The client's text may quote a URL it was sent to.
  text = LowerFirst(RedactURLs(text));
  if (rc == CURLE_OPERATION_TIMEDOUT) return Error::Wrap(std::move(text), ErrDeadlineExceeded);
  return Error::New(std::move(text));
}

// The prefixes of a failure before anything is sent ("request"), before
// the final answer's head ("fetch") and after it, while the body streams
// in ("download"). Messages name the URL without its credentials.
std::string requestPrefix(const std::string& url) { return "stage: request " + RedactURLs(url) + ": "; }
std::string fetchPrefix(const std::string& url) { return "stage: fetch " + RedactURLs(url) + ": "; }
std::string downloadPrefix(const std::string& url) { return "stage: download " + RedactURLs(url) + ": "; }

// The client's options for one GET of `url` into `t`; `errbuf` (of
// CURL_ERROR_SIZE bytes) receives the client's own failure text.
void setOptions(const CurlApi& api, CURL* h, const std::string& url, std::chrono::milliseconds deadline, char* errbuf,
                transferState* t) {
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
  api.easy_setopt(h, CURLOPT_HEADERDATA, t);
  api.easy_setopt(h, CURLOPT_WRITEFUNCTION, onWrite);
  api.easy_setopt(h, CURLOPT_WRITEDATA, t);
  api.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  api.easy_setopt(h, CURLOPT_XFERINFODATA, t);
  api.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

// Runs the transfer set up in `t` to its end. A complete answer whose head
// block the callbacks never saw (no body either) is judged here, as the
// callbacks would have judged it.
CURLcode transfer(transferState* t) {
  const CURLcode rc = t->api->easy_perform(t->curl);
  if (rc == CURLE_OK && !t->head_done) {
    long code = 0;
    t->api->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    finalHead(t, code);  // a refusal or a failure is recorded in `t`
  }
  return rc;
}

// The failure that ended the transfer, with its complete message, or the
// empty error when the body arrived whole (or up to the cap) in the file.
// The first of these that applies decides: a refused status, the context's
// end, a callback that threw, the temporary file, a write to it, the
// client's own error.
Error outcomeError(const transferState& t, CURLcode rc, const char* errbuf, const std::string& url) {
  if (t.status_refused) return Error::New(fetchPrefix(url) + "HTTP " + std::to_string(t.status));
  if (t.canceled) return Error::Wrapf(downloadPrefix(url), t.ctx->Err());
  if (t.callback_failed) return Error::Wrapf(t.head_done ? downloadPrefix(url) : fetchPrefix(url), ErrOutOfMemory);
  if (t.temp_err) return Error::Wrapf("stage: temp file: ", t.temp_err);
  if (t.write_err) return Error::Wrapf(downloadPrefix(url), t.write_err);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.cap_reached)) return Error();
  const Error cause = clientError(*t.api, rc, errbuf);
  return Error::Wrapf(t.head_done ? downloadPrefix(url) : fetchPrefix(url), cause);
}

// Waits for the digest of the whole file and compares it with `wantSHA`.
Error verify(transferState* t, const std::string& url, const std::string& wantSHA) {
  if (Error e = t->digest->Finish(); e) return Error::Wrapf(downloadPrefix(url), e);
  t->digest.reset();
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int dn = 0;
  if (t->crypto->digest_final_ex(t->md.get(), d, &dn) != 1) {
    return Error::Wrapf(downloadPrefix(url), Error::New("cannot finish sha256 digest"));
  }
  std::string got = hexOf(d, dn);
  if (got != wantSHA) {
    return Error::New("stage: sha256 mismatch for " + RedactURLs(url) + ": want " + wantSHA + ", got " + got +
                      " (refusing to install tampered or wrong artifact)");
  }
  return Error();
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

Result<TempFile> download(const Context& ctx, const std::string& url, const std::string& wantSHA) {
  return downloadWithLimits(ctx, url, wantSHA, fetchTimeout, maxAssetBytes);
}

Result<TempFile> downloadWithLimits(const Context& ctx, const std::string& url, const std::string& wantSHA,
                                    std::chrono::milliseconds deadline, int64_t maxBytes) {
  if (Error e = checkURLText(url)) return Error::Wrap(requestPrefix(url) + e.message(), e);
  // The client and the digest are loaded here, on the first fetch; without
  // them nothing can be sent.
  Result<const CurlApi*> loadedCurl = loadCurl();
  if (!loadedCurl.ok()) return Error::Wrapf(fetchPrefix(url), loadedCurl.error());
  Result<const CryptoApi*> loadedCrypto = loadCrypto();
  if (!loadedCrypto.ok()) return Error::Wrapf(fetchPrefix(url), loadedCrypto.error());
  return downloadWithApis(ctx, url, wantSHA, FetchLimits{.deadline = deadline, .max_bytes = maxBytes}, **loadedCurl,
                          **loadedCrypto);
}

Result<TempFile> downloadWithApis(const Context& ctx, const std::string& url, const std::string& wantSHA,
                                  const FetchLimits& limits, const CurlApi& api, const CryptoApi& crypto) {
  if (Error e = checkURLText(url)) return Error::Wrap(requestPrefix(url) + e.message(), e);
  if (Error e = checkURLSyntax(api, url)) return Error::Wrap(requestPrefix(url) + e.message(), e);

  curlPtr curl(api.easy_init(), api.easy_cleanup);
  if (!curl) return Error::New(requestPrefix(url) + "cannot create http client");
  transferState t;
  t.ctx = &ctx;
  t.api = &api;
  t.crypto = &crypto;
  t.curl = curl.get();
  t.max_bytes = limits.max_bytes;
  t.writeback_chunk = limits.writeback_chunk;
  Result<MdPtr> md = StartSha256(*t.crypto);
  if (!md.ok()) return Error::Wrapf(requestPrefix(url), md.error());
  t.md = std::move(md).value();

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  setOptions(api, curl.get(), url, limits.deadline, errbuf, &t);
  const CURLcode rc = transfer(&t);
  // From here the temporary file, if any, goes on every failure.
  Error failed = outcomeError(t, rc, errbuf, url);
  if (!failed) failed = verify(&t, url, wantSHA);
  if (failed) {
    t.digest.reset();
    t.temp.Remove();
    return failed;
  }
  return std::move(t.temp);
}

}  // namespace tavisk::stage
