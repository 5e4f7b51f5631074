// The client and digest libraries are opened on the first fetch, not linked:
// failures to load name the library, and the adapter binary needs neither.
#include "stage/curl_loader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>
#include <vector>

#include "testutil/stage_util.h"

namespace tavisk::stage {
namespace {

TEST(CurlLoaderTest, LoadFailuresNameTheLibraryAndTheReason) {
  Result<SharedLibrary> absent = SharedLibrary::open("libtavisk-absent.so.0");
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().message().rfind("cannot load libtavisk-absent.so.0: ", 0), 0u) << absent.error().message();
  EXPECT_NE(absent.error().message().find("cannot open shared object file"), std::string::npos)
      << absent.error().message();

  Result<SharedLibrary> curl = SharedLibrary::open(kCurlSoname);
  ASSERT_TRUE(curl.ok()) << curl.error().message();
  void (*fn)() = nullptr;
  Error e = curl->resolve("tavisk_no_such_function", &fn);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message().rfind("cannot load libcurl.so.4: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("tavisk_no_such_function"), std::string::npos) << e.message();
  EXPECT_EQ(fn, nullptr);
}

// A digest library whose set-up ran out of memory can hand out a null
// context or a null algorithm; either is an error, never passed on.
TEST(CurlLoaderTest, NullFromTheDigestLibraryIsAnError) {
  Result<const CryptoApi*> loaded = loadCrypto();
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  CryptoApi no_context = **loaded;
  no_context.md_ctx_new = []() -> EVP_MD_CTX* { return nullptr; };
  CryptoApi no_algorithm = **loaded;
  no_algorithm.sha256 = []() -> const EVP_MD* { return nullptr; };
  CryptoApi no_default_context = **loaded;
  no_default_context.default_context = []() -> OSSL_LIB_CTX* { return nullptr; };
  struct Case {
    const char* name;
    const CryptoApi* api;
    bool ok;
  } cases[] = {
      {"working", *loaded, true},
      {"no context", &no_context, false},
      {"no algorithm", &no_algorithm, false},
      {"no default context", &no_default_context, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<MdPtr> md = StartSha256(*c.api);
    EXPECT_EQ(md.ok(), c.ok);
    if (c.ok) {
      EXPECT_NE(md->get(), nullptr);
    } else {
      EXPECT_EQ(md.error().message(), "cannot start sha256 digest");
    }
  }
}

// Racing uses (the first one among them when this test runs first) all get
// the one table, fully resolved.
TEST(CurlLoaderTest, ConcurrentUsesShareOneTable) {
  constexpr int kThreads = 8;
  std::vector<const CurlApi*> curl(kThreads);
  std::vector<const CryptoApi*> crypto(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<const CurlApi*> c = loadCurl();
      Result<const CryptoApi*> d = loadCrypto();
      curl[i] = c.ok() ? *c : nullptr;
      crypto[i] = d.ok() ? *d : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(curl[i], nullptr);
    ASSERT_NE(crypto[i], nullptr);
    EXPECT_EQ(curl[i], curl[0]);
    EXPECT_EQ(crypto[i], crypto[0]);
  }
  const CurlApi& c = *curl[0];
  for (const void* p :
       {(const void*)c.global_init, (const void*)c.easy_init, (const void*)c.easy_cleanup, (const void*)c.easy_setopt,
        (const void*)c.easy_getinfo, (const void*)c.easy_perform, (const void*)c.easy_strerror, (const void*)c.url,
        (const void*)c.url_set, (const void*)c.url_cleanup, (const void*)c.url_strerror}) {
    EXPECT_NE(p, nullptr);
  }
  const CryptoApi& d = *crypto[0];
  for (const void* p :
       {(const void*)d.md_ctx_new, (const void*)d.md_ctx_free, (const void*)d.digest_init_ex,
        (const void*)d.digest_update, (const void*)d.digest_final_ex, (const void*)d.digest, (const void*)d.sha256}) {
    EXPECT_NE(p, nullptr);
  }
}

// Linked, the client would pull some thirty shared objects into every start,
// including the many that never fetch.
TEST(CurlLoaderTest, AdapterDoesNotLinkClientOrCryptoLibraries) {
  auto dyn = testkit::RunTool({"readelf", "--dynamic", TAVISK_APP_PATH});
  ASSERT_TRUE(dyn.has_value());
  std::istringstream in(*dyn);
  std::string line;
  int needed = 0;
  while (std::getline(in, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    ++needed;
    for (const char* lib : {"libcurl", "libcrypto", "libssl", "libgnutls", "libnghttp2"}) {
      EXPECT_EQ(line.find(lib), std::string::npos) << line;
    }
  }
  EXPECT_GT(needed, 0) << *dyn;  // the listing was read
}

}  // namespace
}  // namespace tavisk::stage
