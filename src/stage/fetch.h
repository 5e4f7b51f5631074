// Asset fetch: one HTTP(S) GET streamed into a fresh temporary file and
// proven against the pinned SHA-256 digest in the same pass.
//
// The temporary file is "lodray-asset-XXXXXX" in $TMPDIR (when set and not
// empty) or /tmp, mode 0600. Memory use does not grow with the asset: every
// chunk is written to the file and fed to the digest before the next one is
// read. Only verified content is handed on; on every failure the temporary
// file is removed before the error is returned.
//
// Runs on the start-up path; calls share nothing and may run on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/tempfile.h"

namespace tavisk::stage {

// The temporary download's name: this prefix and mkostemp's six characters.
inline constexpr char kDownloadPrefix[] = "lodray-asset-";
// The whole fetch, from connecting to the last body byte.
inline constexpr std::chrono::milliseconds fetchTimeout{600 * 1000};
// Bytes of a response body read at most (2 GiB); the rest is never read and
// reaching the cap is not an error.
inline constexpr int64_t maxAssetBytes = int64_t{1} << 31;

// Fetches `url` and verifies it against `wantSHA` (compared byte for byte
// with the lower-case hex digest). Returns the temporary file, still open
// (fd()) and flock'ed from its creation on, so that the stale-download
// sweep of another start leaves it alone until the caller is done with it;
// the file is removed when the TempFile goes, unless it was renamed away.
// Errors have complete messages ("stage: fetch ...", "stage: download
// ...", ...). When `ctx` ends, the transfer stops within about a second
// (the client's progress callback) and fails with the context's error as
// its cause.
Result<TempFile> download(const Context& ctx, const std::string& url, const std::string& wantSHA);

// download() with its deadline and size cap as parameters; the production
// path passes fetchTimeout and maxAssetBytes. Exposed for tests.
Result<TempFile> downloadWithLimits(const Context& ctx, const std::string& url, const std::string& wantSHA,
                                    std::chrono::milliseconds deadline, int64_t maxBytes);

// Bytes written to the download between two starts of its writeback
// (fetch.cc): 8 MiB.
inline constexpr int64_t kWritebackChunk = int64_t{8} << 20;

struct CurlApi;
struct CryptoApi;

// The bounds of one fetch, as downloadWithLimits takes them, and the
// writeback step.
struct FetchLimits {
  std::chrono::milliseconds deadline = fetchTimeout;
  int64_t max_bytes = maxAssetBytes;
  int64_t writeback_chunk = kWritebackChunk;
};

// downloadWithLimits with the HTTP client and the digest library given
// instead of loaded: how the fuzzer plays answers of its own into the
// client's callbacks.
Result<TempFile> downloadWithApis(const Context& ctx, const std::string& url, const std::string& wantSHA,
                                  const FetchLimits& limits, const CurlApi& api, const CryptoApi& crypto);

// Lower-case hex SHA-256 of `data` (for tests and callers that pin digests);
// the empty string when libcrypto cannot be loaded.
std::string sha256Hex(std::string_view data);

}  // namespace tavisk::stage
