/*
 * Exercises the asset download against a loopback HTTP server that the fixture routes to canned
 * answers, while fetch() wraps downloadWithLimits with a deadline and a size cap. Failures are
 * checked by message prefix, which names the stage: request for URLs refused before sending, fetch
 * up to the response head, and download once the body flows. Separate prefixes cover temp files
 * and digest mismatches. Each failure must also leave no file in tmp_. A successful download is a
 * TempFile that owns an open file and deletes it when destroyed. A second fixture makes a CA and
 * certificates with openssl to test trust taken from SSL_CERT_FILE.
 */
#include "stage/fetch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>

#include "common/fd.h"
#include "stage/sweep.h"
#include "testutil/stage_http_server.h"
#include "testutil/stage_util.h"

namespace tavisk::stage {
namespace {

using testkit::ListDir;
using testkit::ReadFileOrEmpty;
using testkit::StageHttpServer;
using testkit::StageRoute;
using namespace std::chrono_literals;

// The digest the empty-body test accepts for zero bytes. Elsewhere it only fills the digest
// argument where the fetch must fail before any digest matters.
const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Route with only a body and other fields at their defaults, which the tests treat as a successful
// answer.
StageRoute ok(std::string body) {
  StageRoute r;
  r.body = std::move(body);
  return r;
}

// Defaults are a 20 s deadline and the normal size cap. leftovers() lists the temp directory so a
// test can check that a failed download removed its file.
class FetchTest : public testkit::StageTest {
 protected:
  // Downloads with a short deadline.
  Result<TempFile> fetch(const std::string& url, const std::string& sha, std::chrono::milliseconds d = 20s,
                         int64_t cap = maxAssetBytes) {
    return downloadWithLimits(Context::Background(), url, sha, d, cap);
  }
  std::vector<std::string> leftovers() const { return ListDir(tmp_.path()); }
};

TEST_F(FetchTest, VerifiedContentLandsInPrivateTempFile) {
  const std::string body = "asset bytes\n";
  server_->Route("/file", ok(body));
  auto got = download(Context::Background(), server_->URL("/file"), sha256Hex(body));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->path().rfind(tmp_.path() + "/lodray-asset-", 0), 0u) << got->path();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), body);
  EXPECT_EQ(testkit::ModeOf(got->path()), 0600);
  // It comes open and still locked, so that a sweep of stale downloads
  // leaves it alone however old it is; it goes with its holder.
  EXPECT_NE(got->fd(), -1);
  // With an age limit of zero any stale download would be swept. A count of 0 shows the open, held
  // file is skipped.
  EXPECT_EQ(sweepStaleDownloads(tmp_.path(), std::chrono::seconds(0)), 0);
  const std::string path = got->path();
  { TempFile held = std::move(*got); }
  EXPECT_FALSE(testkit::PathExists(path));
  // gzip is offered, nothing of our own is added.
  std::string head = server_->LastRequestHead();
  EXPECT_NE(head.find("GET /file HTTP/1.1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Accept-Encoding: gzip\r\n"), std::string::npos) << head;
}

TEST_F(FetchTest, TempDirFallsBackToTmpWhenTMPDIRIsEmpty) {
  // An empty TMPDIR is treated like an unset one, so the file goes under /tmp.
  testkit::ScopedEnv empty("TMPDIR", "");
  server_->Route("/file", ok("x"));
  auto got = fetch(server_->URL("/file"), sha256Hex("x"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->path().rfind("/tmp/lodray-asset-", 0), 0u) << got->path();
}

TEST_F(FetchTest, StatusOtherThan200FailsWithoutFile) {
  // Only 200 is accepted: 201, 204 and 206 are refused like 404 and 500. A 204 carries no body.
  // The message reports the status, and no file is made.
  for (int status : {404, 201, 204, 206, 500}) {
    SCOPED_TRACE(status);
    StageRoute r;
    r.status = status;
    r.body = status == 204 ? "" : "body that must not be stored";
    server_->Route("/s", r);
    auto got = fetch(server_->URL("/s"), kEmptySHA);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "stage: fetch " + server_->URL("/s") + ": HTTP " + std::to_string(status));
    EXPECT_TRUE(leftovers().empty());
  }
  // A redirect code without a Location is a final answer too.
  StageRoute r;
  r.status = 302;
  server_->Route("/noloc", r);
  auto got = fetch(server_->URL("/noloc"), kEmptySHA);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + server_->URL("/noloc") + ": HTTP 302");
}

// The /r/N route redirects N times before /file. /r/9 takes nine redirects plus the final request,
// 10 in all. /r/10 stops after its 10 requests with a redirect error rather than an HTTP status,
// bringing the total to 20.
TEST_F(FetchTest, NineRedirectsAreFollowedTheTenthFails) {
  server_->Route("/file", ok("end"));
  auto got = fetch(server_->URL("/r/9"), sha256Hex("end"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), "end");
  EXPECT_EQ(server_->RequestCount(), 10);

  const std::string url = server_->URL("/r/10");
  got = fetch(url, sha256Hex("end"));
  ASSERT_FALSE(got.ok());
  const std::string& msg = got.error().message();
  EXPECT_EQ(msg.rfind("stage: fetch " + url + ": ", 0), 0u) << msg;
  EXPECT_EQ(msg.find("HTTP"), std::string::npos) << msg;
  EXPECT_NE(msg.find("redirect"), std::string::npos) << msg;
  EXPECT_EQ(server_->RequestCount(), 20);  // /file never asked for again
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchTest, RedirectToOtherSchemeFailsAtSending) {
  StageRoute r;
  r.status = 302;
  // The redirect points at a non-HTTP scheme. It must end the fetch with an error rather than be
  // followed.
  r.headers.push_back({"Location", "file:///etc/passwd"});
  server_->Route("/evil", r);
  auto got = fetch(server_->URL("/evil"), kEmptySHA);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: fetch " + server_->URL("/evil") + ": ", 0), 0u)
      << got.error().message();
}

TEST_F(FetchTest, DigestIsComparedByteForByte) {
  const std::string body = "content";
  const std::string good = sha256Hex(body);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  server_->Route("/file", ok(body));
  // Uppercase hex, padding on either side, one digit short and a different valid digest are all
  // refused. The message shows the wanted digest and the lowercase digest actually computed.
  for (const std::string& want : {upper, " " + good, good + " ", good.substr(1), kEmptySHA}) {
    SCOPED_TRACE(want);
    const std::string url = server_->URL("/file");
    auto got = fetch(url, want);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "stage: sha256 mismatch for " + url + ": want " + want + ", got " + good +
                                         " (refusing to install tampered or wrong artifact)");
    EXPECT_TRUE(leftovers().empty());
  }
}

// An empty body still yields an existing, empty file when the digest fits.
TEST_F(FetchTest, EmptyBodyPassesOnlyWithDigestOfNothing) {
  server_->Route("/empty", ok(""));
  auto got = fetch(server_->URL("/empty"), kEmptySHA);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(testkit::PathExists(got->path()));
  EXPECT_EQ(ReadFileOrEmpty(got->path()), "");

  got = fetch(server_->URL("/empty"), sha256Hex("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("sha256 mismatch"), std::string::npos);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchTest, BodyIsCutAtTheCap) {
  std::string body;
  // 10000 bytes of a..z repeating. With a cap of 4096, only the first 4096 bytes are kept, without
  // error, and their digest is what must match.
  for (int i = 0; i < 10000; ++i) body.push_back(static_cast<char>('a' + i % 26));
  server_->Route("/big", ok(body));
  const int64_t cap = 4096;
  auto got = fetch(server_->URL("/big"), sha256Hex(body.substr(0, cap)), 20s, cap);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), body.substr(0, cap));

  // The digest of the whole body cannot match what was kept.
  got = fetch(server_->URL("/big"), sha256Hex(body), 20s, cap);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("got " + sha256Hex(body.substr(0, cap))), std::string::npos);

  // A body of exactly the cap is whole.
  got = fetch(server_->URL("/big"), sha256Hex(body), 20s, static_cast<int64_t>(body.size()));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Remove deletes the file so the final leftovers check sees nothing.
  got->Remove();
  EXPECT_TRUE(leftovers().empty());
}

// The body is sent gzip-compressed. Both the stored file and the digest check must see the decoded
// text.
TEST_F(FetchTest, GzipCodingIsDecodedBeforeFileAndDigest) {
  std::string plain;
  for (int i = 0; i < 2000; ++i) plain += "line " + std::to_string(i) + "\n";
  testkit::TempDir work;
  ASSERT_TRUE(testkit::WriteFile(work.Join("plain"), plain));
  auto gz = testkit::RunTool({"gzip", "-c", work.Join("plain")});
  ASSERT_TRUE(gz.has_value());
  StageRoute r = ok(*gz);
  r.headers.push_back({"Content-Encoding", "gzip"});
  server_->Route("/gz", r);
  auto got = fetch(server_->URL("/gz"), sha256Hex(plain));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), plain);
}

TEST_F(FetchTest, ProxyFromEnvironment) {
  // The loopback server plays the proxy: it sees the absolute URL.
  testkit::ScopedEnv proxy("http_proxy", server_->URL(""));
  // The route is keyed by the absolute URL that a proxy receives. The .invalid host cannot be
  // reached directly, so success shows the request went through the proxy.
  server_->Route("http://asset.invalid/file", ok("via proxy"));
  auto got = fetch("http://asset.invalid/file", sha256Hex("via proxy"));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), "via proxy");
}

// With a proxy named and no NO_PROXY/no_proxy, loopback hosts are fetched
// directly; a no_proxy of the user's own decides alone.
TEST_F(FetchTest, LoopbackBypassesProxyUnlessNoProxySaysOtherwise) {
  // A second server plays the proxy. It answers both loopback URLs with a different body, so a
  // digest of "direct" only matches if the proxy was bypassed.
  auto proxy = StageHttpServer::Start();  // sets no_proxy: cleared below
  ASSERT_NE(proxy, nullptr);
  const std::vector<std::string> urls = {server_->URL("/file"),
                                         "http://localhost:" + std::to_string(server_->port()) + "/file"};
  server_->Route("/file", ok("direct"));
  for (const std::string& u : urls) proxy->Route(u, ok("via proxy"));
  testkit::ScopedEnv http_proxy("http_proxy", proxy->URL(""));
  testkit::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testkit::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  for (const std::string& u : urls) {
    SCOPED_TRACE(u);
    auto got = fetch(u, sha256Hex("direct"));
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  EXPECT_EQ(proxy->RequestCount(), 0);

  // A no_proxy that lists neither loopback name sends the next request to the proxy. That is why
  // the digest expected here is of "via proxy".
  testkit::ScopedEnv own("no_proxy", "example.invalid");
  auto via = fetch(urls[0], sha256Hex("via proxy"));
  ASSERT_TRUE(via.ok()) << via.error().message();
  EXPECT_EQ(proxy->RequestCount(), 1);
}

TEST_F(FetchTest, RequestAndSendingFailures) {
  // A port with nothing listening: bound but never listened on.
  UniqueFd idle(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(idle.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(idle.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/file";

  struct Case {
    std::string url;
    std::string prefix;
  } cases[] = {
      {"", "stage: fetch : "},
      {"ftp://127.0.0.1/file", "stage: fetch ftp://127.0.0.1/file: "},
      {"file:///etc/passwd", "stage: fetch file:///etc/passwd: "},
      {"no-scheme", "stage: fetch no-scheme: "},
      {refused, "stage: fetch " + refused + ": "},
      {"http://127.0.0.1:99999/x", "stage: request http://127.0.0.1:99999/x: "},
      {"http://[::1/x", "stage: request http://[::1/x: "},
      {"http://127.0.0.1/a\nb", "stage: request http://127.0.0.1/a\nb: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = fetch(c.url, kEmptySHA);
    ASSERT_FALSE(got.ok());
    const std::string& msg = got.error().message();
    EXPECT_EQ(msg.rfind(c.prefix, 0), 0u) << msg;
    EXPECT_GT(msg.size(), c.prefix.size()) << "cause missing";
  }
  EXPECT_EQ(server_->RequestCount(), 0);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchTest, DeadlineBeforeHeadIsFetchAfterHeadIsDownload) {
  StageRoute before;
  before.mode = StageRoute::Mode::kStallBeforeHead;
  server_->Route("/stall", before);
  // The server stalls before sending its head, so the 1000 ms deadline expires in the fetch stage.
  auto got = fetch(server_->URL("/stall"), kEmptySHA, 1000ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: fetch " + server_->URL("/stall") + ": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(leftovers().empty());

  StageRoute after;
  after.mode = StageRoute::Mode::kStallAfterHead;
  after.body = "partial";
  // The head promises 1000 bytes but only "partial" follows and then stalls, so the deadline
  // expires in the download stage.
  after.announced_length = 1000;
  server_->Route("/slow", after);
  got = fetch(server_->URL("/slow"), kEmptySHA, 1000ms);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: download " + server_->URL("/slow") + ": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(Is(got.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchTest, BodyCutShortIsDownloadFailure) {
  StageRoute r;
  r.body = "only part";
  // Announces 100 bytes but sends 9, so a body cut short fails in the download stage, not the
  // digest check.
  r.announced_length = 100;
  server_->Route("/short", r);
  auto got = fetch(server_->URL("/short"), kEmptySHA);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: download " + server_->URL("/short") + ": ", 0), 0u)
      << got.error().message();
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FetchTest, TempFileFailureAfterStatusCheck) {
  // TMPDIR names a directory that does not exist, so creating the temp file fails with its own
  // prefix.
  testkit::ScopedEnv missing("TMPDIR", tmp_.Join("no-such-dir"));
  server_->Route("/file", ok("x"));
  auto got = fetch(server_->URL("/file"), sha256Hex("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: temp file: ", 0), 0u) << got.error().message();
  // A refused status wins over the broken temporary directory: the file
  // is created only after the status check.
  got = fetch(server_->URL("/nothing-here"), sha256Hex("x"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "stage: fetch " + server_->URL("/nothing-here") + ": HTTP 404");
}

// TLS: a server certificate signed by a CA that SSL_CERT_FILE names is
// accepted; a self-signed one is refused at the sending step.
class FetchTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string d = dir_.path();
    auto run = [](const std::vector<std::string>& argv) { return testkit::RunTool(argv).has_value(); };
    ASSERT_TRUE(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out",
                     d + "/ca.pem", "-days", "2", "-subj", "/CN=stage test CA"}));
    ASSERT_TRUE(testkit::WriteFile(d + "/ext.cnf",
                                   "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                   "basicConstraints=CA:FALSE\n"));
    ASSERT_TRUE(run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/srv.key", "-out",
                     d + "/srv.csr", "-subj", "/CN=127.0.0.1"}));
    ASSERT_TRUE(run({"openssl", "x509", "-req", "-in", d + "/srv.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
                     "-CAcreateserial", "-out", d + "/srv.pem", "-days", "2", "-extfile", d + "/ext.cnf"}));
    ASSERT_TRUE(
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/self.key", "-out",
             d + "/self.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}));
  }
  testkit::TempDir dir_;
  testkit::TempDir tmp_;
  // Declared after tmp_ so that tmp_ exists before TMPDIR is pointed at it for the fixture's life.
  testkit::ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(FetchTLSTest, TrustedRootsFromSSLCertFile) {
  // Trust comes from this file, so only the CA-signed server is accepted.
  testkit::ScopedEnv ca("SSL_CERT_FILE", dir_.Join("ca.pem"));
  auto good = StageHttpServer::Start(dir_.Join("srv.pem"), dir_.Join("srv.key"));
  ASSERT_NE(good, nullptr);
  good->Route("/file", ok("secure"));
  auto got = downloadWithLimits(Context::Background(), good->URL("/file"), sha256Hex("secure"), 20s, maxAssetBytes);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(ReadFileOrEmpty(got->path()), "secure");

  auto self = StageHttpServer::Start(dir_.Join("self.pem"), dir_.Join("self.key"));
  ASSERT_NE(self, nullptr);
  self->Route("/file", ok("secure"));
  got = downloadWithLimits(Context::Background(), self->URL("/file"), sha256Hex("secure"), 20s, maxAssetBytes);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("stage: fetch " + self->URL("/file") + ": ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("certificate"), std::string::npos) << got.error().message();
  // The handshake fails before any request is read, and no temp file is created.
  EXPECT_EQ(self->RequestCount(), 0);
  EXPECT_TRUE(ListDir(tmp_.path()).empty());
}

}  // namespace
}  // namespace tavisk::stage
