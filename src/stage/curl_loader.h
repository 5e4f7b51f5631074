// The HTTP client and the digest library, loaded on first use.
//
// Most starts never fetch (no install manifest, or every asset already
// staged), so the adapter does not link libcurl and libcrypto: linked, they
// pull in some 30 more shared objects (TLS stacks, Kerberos, LDAP, ...),
// which made the start about four times slower and the idle adapter about
// 6 MiB larger. Instead the first fetch opens them with dlopen and resolves
// the few functions it calls into the tables below; they stay loaded until
// the process ends.
//
// Sonames: libcurl.so.4 (Debian: libcurl4, the runtime package under
// libcurl4-openssl-dev) and libcrypto.so.3 (libssl3, under libssl-dev).
// The headers <curl/curl.h> and <openssl/evp.h> still give the types and
// constants; nothing here calls their functions directly.
#pragma once

#include <curl/curl.h>
#include <openssl/evp.h>

#include <memory>

#include "common/error.h"

namespace tavisk::stage {

inline constexpr const char* kCurlSoname = "libcurl.so.4";
inline constexpr const char* kCryptoSoname = "libcrypto.so.3";

// The libcurl functions the fetch uses. The variadic ones take the same
// arguments as curl_easy_setopt and curl_easy_getinfo.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
};

// The libcrypto functions for SHA-256.
struct CryptoApi {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init_ex = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final_ex = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  // Null when the library's default context could not be set up (an
  // allocation failure in its first initialisation, which curl_global_init
  // does not report); every digest would then crash inside the library.
  decltype(&::OSSL_LIB_CTX_get0_global_default) default_context = nullptr;
};

// A digest context, freed through the loaded library.
using MdPtr = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

// A context from `c`, started for SHA-256. A null from the library, for
// its default context, the digest context (EVP_MD_CTX_new) or the algorithm
// (EVP_sha256), is an error: after an allocation failure in the library's own set-up either
// can be missing, and handed on it crashes inside the library. Fails with
// "cannot start sha256 digest", as does a failed EVP_DigestInit_ex.
Result<MdPtr> StartSha256(const CryptoApi& c);

// Load the library on the first call (thread-safe, once per process) and
// return the same table, or the same error, on every call. libcurl is also
// initialised globally (curl_global_init) once. The error names the library
// and the loader's reason: "cannot load libcurl.so.4: <dlerror>".
Result<const CurlApi*> loadCurl();
Result<const CryptoApi*> loadCrypto();

// One dlopen'ed library, opened RTLD_NOW | RTLD_LOCAL and never closed
// (the resolved pointers stay valid for the life of the process).
class SharedLibrary {
 public:
  static Result<SharedLibrary> open(const char* soname);

  // Resolves `name` into `*fn`; the error names the library and the symbol.
  template <typename Fn>
  Error resolve(const char* name, Fn* fn) const {
    *fn = reinterpret_cast<Fn>(TRY(symbol(name)));
    return Error();
  }

 private:
  SharedLibrary(const char* soname, void* handle) : soname_(soname), handle_(handle) {}
  Result<void*> symbol(const char* name) const;

  const char* soname_;
  void* handle_;
};

}  // namespace tavisk::stage
