#include "stage/curl_loader.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace tavisk::stage {
namespace {

// The loader's reason for the last failure, or `fallback` when it has none.
std::string dlText(const std::string& fallback) {
  const char* e = dlerror();
  return e != nullptr ? e : fallback;
}

Result<CurlApi> resolveCurl() {
  const SharedLibrary lib = TRY(SharedLibrary::open(kCurlSoname));
  CurlApi a;
  for (Error e : {
           lib.resolve("curl_global_init", &a.global_init),
           lib.resolve("curl_easy_init", &a.easy_init),
           lib.resolve("curl_easy_cleanup", &a.easy_cleanup),
           lib.resolve("curl_easy_setopt", &a.easy_setopt),
           lib.resolve("curl_easy_getinfo", &a.easy_getinfo),
           lib.resolve("curl_easy_perform", &a.easy_perform),
           lib.resolve("curl_easy_strerror", &a.easy_strerror),
           lib.resolve("curl_url", &a.url),
           lib.resolve("curl_url_set", &a.url_set),
           lib.resolve("curl_url_cleanup", &a.url_cleanup),
           lib.resolve("curl_url_strerror", &a.url_strerror),
       }) {
    if (e) return e;
  }
  // Not thread-safe by itself; call_once in loadCurl() runs it once.
  CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) {
    return Error::New(std::string("cannot initialise ") + kCurlSoname + ": " + a.easy_strerror(rc));
  }
  return a;
}

Result<CryptoApi> resolveCrypto() {
  const SharedLibrary lib = TRY(SharedLibrary::open(kCryptoSoname));
  CryptoApi a;
  for (Error e : {
           lib.resolve("EVP_MD_CTX_new", &a.md_ctx_new),
           lib.resolve("EVP_MD_CTX_free", &a.md_ctx_free),
           lib.resolve("EVP_DigestInit_ex", &a.digest_init_ex),
           lib.resolve("EVP_DigestUpdate", &a.digest_update),
           lib.resolve("EVP_DigestFinal_ex", &a.digest_final_ex),
           lib.resolve("EVP_Digest", &a.digest),
           lib.resolve("EVP_sha256", &a.sha256),
           lib.resolve("OSSL_LIB_CTX_get0_global_default", &a.default_context),
       }) {
    if (e) return e;
  }
  return a;
}

// Resolves `Api` with `resolve` on the first call (once per process, also
// when threads race) and hands out the same table, or the same error, on
// every call.
template <typename Api, Result<Api> (*resolve)()>
Result<const Api*> loadOnce() {
  struct Loaded {
    Api api;
    Error err;
  };
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] {
    Result<Api> r = resolve();
    if (r.ok()) {
      loaded.api = *r;
    } else {
      loaded.err = r.error();
    }
  });
  if (loaded.err) return loaded.err;
  return &loaded.api;
}

}  // namespace

Result<MdPtr> StartSha256(const CryptoApi& c) {
  if (c.default_context() == nullptr) return Error::New("cannot start sha256 digest");
  MdPtr md(c.md_ctx_new(), c.md_ctx_free);
  const EVP_MD* algorithm = md ? c.sha256() : nullptr;
  if (algorithm == nullptr || c.digest_init_ex(md.get(), algorithm, nullptr) != 1) {
    return Error::New("cannot start sha256 digest");
  }
  return md;
}

Result<SharedLibrary> SharedLibrary::open(const char* soname) {
  dlerror();  // clear a stale message
  void* h = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Error::New(std::string("cannot load ") + soname + ": " + dlText("not found"));
  return SharedLibrary(soname, h);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* p = dlsym(handle_, name);
  // None of the functions we resolve can be at address 0, so a null
  // pointer is a failure even if dlerror() has nothing to say.
  if (p == nullptr)
    return Error::New(std::string("cannot load ") + soname_ + ": " + dlText(std::string("undefined symbol: ") + name));
  return p;
}

Result<const CurlApi*> loadCurl() { return loadOnce<CurlApi, resolveCurl>(); }
Result<const CryptoApi*> loadCrypto() { return loadOnce<CryptoApi, resolveCrypto>(); }

}  // namespace tavisk::stage
