// The fetch after the HTTP head: the status test, the size cap, the
// writeback trigger and the digest, driven through downloadWithApis with
// an HTTP client of the fuzzer's own. Its perform plays an answer into the
// fetch's callbacks as the real client does: header blocks line by line
// (informational answers and followed redirects before the final head,
// or no head at all), then the body in chunks of any size, a progress call
// before each chunk, and an end code with its error text; a callback that
// takes less than it was given stops the transfer with a write error. The
// cap and the writeback step are drawn small so that short bodies reach
// them, and the context may be canceled before any chunk.
//
// The model walks the same answer and says how the fetch ends, with its
// whole error text. On success the file holds exactly the body up to the
// cap, is locked and lies in the temporary directory; on every failure,
// and once the file is dropped, that directory is empty again. Writeback
// covers the file from its start in ranges of at least the step, and what
// is left unflushed at the end is less than one.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/fd.h"
#include "common/text.h"
#include "fuzz_check.h"
#include "stage/curl_loader.h"
#include "stage/fetch.h"

namespace {

namespace stage = tavisk::stage;

struct Block {
  long code = 200;
  std::vector<std::string> lines;  // with their line ends, the blank line last
};

// One answer as the client would receive it.
struct Answer {
  std::vector<Block> blocks;  // empty: the body comes without a head
  long headless_code = 200;   // the code the client reports then
  std::vector<std::string> chunks;
  size_t cancel_at = SIZE_MAX;  // the chunk before which the context ends
  CURLcode end = CURLE_OK;
  std::string errbuf;  // the client's error text for `end`
};

// The state of one perform: the callbacks and their data as the fetch set
// them, and the answer under way.
struct Fake {
  curl_write_callback on_header = nullptr;
  void* header_data = nullptr;
  curl_write_callback on_write = nullptr;
  void* write_data = nullptr;
  curl_xferinfo_callback on_progress = nullptr;
  void* progress_data = nullptr;
  char* errbuf = nullptr;
  const Answer* answer = nullptr;
  tavisk::CancelHandle* cancel = nullptr;
  long code = 0;  // the response code the client reports now
  int dummy = 0;  // the handle's storage
} fake;

struct Range {
  int fd;
  int64_t off, len;
};
std::vector<Range> writebacks;

CURL* fakeInit() { return reinterpret_cast<CURL*>(&fake.dummy); }
void fakeCleanup(CURL*) {}

// The table's types end their fixed arguments with an enum, as libcurl's
// do; both enums are int-sized, so va_start is well defined here.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
CURLcode fakeSetopt(CURL*, CURLoption opt, ...) {
  va_list ap;
  va_start(ap, opt);
  switch (opt) {
    case CURLOPT_HEADERFUNCTION: fake.on_header = va_arg(ap, curl_write_callback); break;
    case CURLOPT_HEADERDATA: fake.header_data = va_arg(ap, void*); break;
    case CURLOPT_WRITEFUNCTION: fake.on_write = va_arg(ap, curl_write_callback); break;
    case CURLOPT_WRITEDATA: fake.write_data = va_arg(ap, void*); break;
    case CURLOPT_XFERINFOFUNCTION: fake.on_progress = va_arg(ap, curl_xferinfo_callback); break;
    case CURLOPT_XFERINFODATA: fake.progress_data = va_arg(ap, void*); break;
    case CURLOPT_ERRORBUFFER: fake.errbuf = va_arg(ap, char*); break;
    default: break;
  }
  va_end(ap);
  return CURLE_OK;
}

CURLcode fakeGetinfo(CURL*, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  if (info == CURLINFO_RESPONSE_CODE) *va_arg(ap, long*) = fake.code;
  va_end(ap);
  return CURLE_OK;
}
#pragma clang diagnostic pop

CURLcode fakePerform(CURL*) {
  const Answer& a = *fake.answer;
  fake.code = a.blocks.empty() ? a.headless_code : 0;
  for (const Block& b : a.blocks) {
    for (const std::string& line : b.lines) {
      if (line.rfind("HTTP/", 0) == 0) fake.code = b.code;
      std::string copy = line;  // the client's own buffer
      if (fake.on_header(copy.data(), 1, copy.size(), fake.header_data) != copy.size()) return CURLE_WRITE_ERROR;
    }
  }
  for (size_t i = 0; i < a.chunks.size(); ++i) {
    if (i == a.cancel_at) fake.cancel->Cancel();
    if (fake.on_progress(fake.progress_data, 0, 0, 0, 0) != 0) return CURLE_ABORTED_BY_CALLBACK;
    std::string copy = a.chunks[i];
    if (fake.on_write(copy.data(), 1, copy.size(), fake.write_data) != copy.size()) return CURLE_WRITE_ERROR;
  }
  if (a.end != CURLE_OK) std::snprintf(fake.errbuf, CURL_ERROR_SIZE, "%s", a.errbuf.c_str());
  return a.end;
}

const char* fakeStrerror(CURLcode) { return "Failure from the client"; }
CURLU* fakeUrl() { return reinterpret_cast<CURLU*>(&fake.dummy); }
void fakeUrlCleanup(CURLU*) {}
CURLUcode fakeUrlSet(CURLU*, CURLUPart, const char*, unsigned int) { return CURLUE_OK; }
const char* fakeUrlStrerror(CURLUcode) { return "bad url"; }

const stage::CurlApi& fakeApi() {
  static const stage::CurlApi api = [] {
    stage::CurlApi a;
    a.easy_init = fakeInit;
    a.easy_cleanup = fakeCleanup;
    a.easy_setopt = fakeSetopt;
    a.easy_getinfo = fakeGetinfo;
    a.easy_perform = fakePerform;
    a.easy_strerror = fakeStrerror;
    a.url = fakeUrl;
    a.url_set = fakeUrlSet;
    a.url_cleanup = fakeUrlCleanup;
    a.url_strerror = fakeUrlStrerror;
    return a;
  }();
  return api;
}

// A temporary directory of this process's own, which the fetch uses.
const std::string& tempDir() {
  static const std::string dir = [] {
    const char* t = std::getenv("TMPDIR");
    std::string d = (t != nullptr && *t != '\0') ? t : "/tmp";
    d += "/fetch-fuzz-XXXXXX";
    FUZZ_CHECK(::mkdtemp(d.data()) != nullptr);
    FUZZ_CHECK(::setenv("TMPDIR", d.c_str(), 1) == 0);
    // Kept apart from `dir`, which is destroyed before this handler runs.
    static char* path = ::strdup(d.c_str());
    std::atexit([] { ::rmdir(path); });
    return d;
  }();
  return dir;
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

const long kFinalCodes[] = {200, 200, 200, 204, 206, 404, 500, 301, 0, 199};
const long kSkipCodes[] = {100, 101, 301, 302, 303, 307, 308};
const CURLcode kEnds[] = {CURLE_OK, CURLE_OK, CURLE_RECV_ERROR, CURLE_PARTIAL_FILE, CURLE_OPERATION_TIMEDOUT};

Block block(FuzzedDataProvider& in, long code, bool location) {
  Block b;
  b.code = code;
  b.lines.push_back("HTTP/1.1 " + std::to_string(code) + " X\r\n");
  const size_t extra = in.ConsumeIntegralInRange<size_t>(0, 2);
  for (size_t k = 0; k < extra; ++k) {
    std::string v;
    for (char c : in.ConsumeRandomLengthString(16)) v.push_back(c == '\r' || c == '\n' ? ' ' : c);
    b.lines.push_back("X-" + v + "\r\n");
  }
  if (location) b.lines.push_back("Location: /next\r\n");
  b.lines.push_back(in.ConsumeBool() ? "\r\n" : "\n");
  return b;
}

Answer answer(FuzzedDataProvider& in) {
  Answer a;
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    a.headless_code = kFinalCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kFinalCodes) - 1)];
  } else {
    const size_t skips = in.ConsumeIntegralInRange<size_t>(0, 2);
    for (size_t k = 0; k < skips; ++k) {
      const long code = kSkipCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kSkipCodes) - 1)];
      a.blocks.push_back(block(in, code, code >= 300));
    }
    a.blocks.push_back(block(in, kFinalCodes[in.ConsumeIntegralInRange<size_t>(0, std::size(kFinalCodes) - 1)], false));
  }
  const size_t chunks = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t k = 0; k < chunks; ++k) {
    std::string c = in.ConsumeRandomLengthString(64);
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) c.resize(in.ConsumeIntegralInRange<size_t>(1, 64 * 1024), 'b');
    if (c.empty()) c = "e";  // the client never calls with nothing
    a.chunks.push_back(std::move(c));
  }
  if (in.ConsumeIntegralInRange<int>(0, 5) == 0) a.cancel_at = in.ConsumeIntegralInRange<size_t>(0, chunks);
  a.end = kEnds[in.ConsumeIntegralInRange<size_t>(0, std::size(kEnds) - 1)];
  // A C string, as the client's error buffer holds one.
  if (in.ConsumeBool()) {
    a.errbuf = "Recv failure: ";
    for (char c : in.ConsumeRandomLengthString(20)) a.errbuf.push_back(c == '\0' ? '0' : c);
    a.errbuf += "\r\n";
  }
  return a;
}

int64_t drawCap(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return stage::maxAssetBytes;
    case 1: return in.ConsumeIntegralInRange<int64_t>(0, 300);
    case 2: return in.ConsumeIntegralInRange<int64_t>(60 * 1024, 200 * 1024);
    default: return in.ConsumeIntegralInRange<int64_t>(0, 4096);
  }
}

}  // namespace

// The fetch's writeback calls land here (the fuzzer's definition comes
// before the C library's): recorded, and nothing written back.
extern "C" int sync_file_range(int fd, off64_t off, off64_t len, unsigned int) {
  writebacks.push_back({fd, off, len});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const stage::CryptoApi* crypto = [] {
    auto c = stage::loadCrypto();
    FUZZ_CHECK(c.ok());
    return *c;
  }();
  const std::string& dir = tempDir();
  FuzzedDataProvider in(data, size);
  stage::FetchLimits limits;
  limits.max_bytes = drawCap(in);
  limits.writeback_chunk = in.ConsumeBool() ? stage::kWritebackChunk : in.ConsumeIntegralInRange<int64_t>(1, 64 * 1024);
  const bool right_pin = in.ConsumeIntegralInRange<int>(0, 7) != 0;
  const Answer a = answer(in);
  const std::string url = "http://fuzz.invalid/asset";

  // The model: where the answer stops, and what the file holds by then.
  // The last block is the final head unless its code is under 200 (the
  // fetch then waits for another); without one, the first chunk decides,
  // or the end of a transfer that succeeded.
  const long final_code = a.blocks.empty() ? a.headless_code : a.blocks.back().code;
  const bool head_seen = !a.blocks.empty() && final_code >= 200;
  const bool first_write = !a.chunks.empty() && a.cancel_at != 0;
  const bool head_done = head_seen || first_write || (a.chunks.empty() && a.end == CURLE_OK);
  const bool refused = head_done && final_code != 200;
  bool canceled = false;
  bool capped = false;
  std::string body;
  for (size_t i = 0; !refused && i < a.chunks.size() && !capped; ++i) {
    if (i == a.cancel_at) {
      canceled = true;
      break;
    }
    const int64_t room = limits.max_bytes - static_cast<int64_t>(body.size());
    const std::string& c = a.chunks[i];
    body.append(c, 0, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(c.size()), room)));
    capped = static_cast<int64_t>(c.size()) > room;
  }
  const std::string digest = stage::sha256Hex(body);
  const std::string pin = right_pin ? digest : std::string(64, '0');
  std::string want_error;
  if (refused) {
    want_error = "stage: fetch " + url + ": HTTP " + std::to_string(final_code);
  } else if (canceled) {
    want_error = "stage: download " + url + ": context canceled";
  } else if (!capped && a.end != CURLE_OK) {
    std::string text = a.errbuf.empty() ? "Failure from the client" : a.errbuf;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    want_error = (head_done ? "stage: download " : "stage: fetch ") + url + ": " + tavisk::LowerFirst(text);
  } else if (!right_pin) {
    want_error = "stage: sha256 mismatch for " + url + ": want " + pin + ", got " + digest +
                 " (refusing to install tampered or wrong artifact)";
  }

  tavisk::CancelHandle cancel;
  const tavisk::Context ctx = tavisk::Context::WithCancel(tavisk::Context::Background(), &cancel);
  fake.answer = &a;
  fake.cancel = &cancel;
  writebacks.clear();
  {
    auto got = stage::downloadWithApis(ctx, url, pin, limits, fakeApi(), *crypto);
    if (!got.ok()) {
      if (got.error().message() != want_error) {
        std::fprintf(stderr, "fetch failed with \"%s\", want \"%s\"\n", got.error().message().c_str(),
                     want_error.c_str());
      }
      FUZZ_CHECK(got.error().message() == want_error);
      FUZZ_CHECK(!tavisk::Is(got.error(), tavisk::ErrDeadlineExceeded) || a.end == CURLE_OPERATION_TIMEDOUT);
    } else {
      if (!want_error.empty()) std::fprintf(stderr, "fetch succeeded, want \"%s\"\n", want_error.c_str());
      FUZZ_CHECK(want_error.empty());
      FUZZ_CHECK(got->path().rfind(dir + "/" + stage::kDownloadPrefix, 0) == 0);
      std::string held(body.size() + 1, '\0');
      FUZZ_CHECK(::pread(got->fd(), held.data(), held.size(), 0) == static_cast<ssize_t>(body.size()));
      held.resize(body.size());
      FUZZ_CHECK(held == body);
      FUZZ_CHECK(static_cast<int64_t>(body.size()) <= limits.max_bytes);
      tavisk::UniqueFd other(::open(got->path().c_str(), O_RDONLY | O_CLOEXEC));
      FUZZ_CHECK(other && ::flock(other.get(), LOCK_EX | LOCK_NB) != 0);
      // Writeback: from the start, in steps of at least the chunk, with
      // less than one left over.
      int64_t flushed = 0;
      for (const Range& r : writebacks) {
        FUZZ_CHECK(r.fd == got->fd() && r.off == flushed && r.len >= limits.writeback_chunk);
        flushed += r.len;
      }
      FUZZ_CHECK(flushed <= static_cast<int64_t>(body.size()));
      FUZZ_CHECK(static_cast<int64_t>(body.size()) - flushed < limits.writeback_chunk);
    }
  }
  FUZZ_CHECK(entries(dir).empty());
  return 0;
}
