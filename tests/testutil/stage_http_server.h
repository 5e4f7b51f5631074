// A small HTTP/1.1 server for the staging tests, on 127.0.0.1 with a port
// chosen by the kernel, plain or TLS (OpenSSL). One thread serves one
// connection at a time, one request per connection ("Connection: close").
//
// Routes are set before requests arrive (guarded by a mutex, so they may
// also change between requests). Built-in routes:
//   /r/N  (N >= 1)  302 to /r/N-1, and /r/1 to /file: a chain of N redirects.
// Unknown paths get 404. Stalling routes wait, sending nothing more, until
// the client closes its side or the server stops; nothing waits forever.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fd.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tavisk::testkit {

struct StageRoute {
  enum class Mode {
    kNormal,           // status, headers and body
    kStallBeforeHead,  // read the request, then send nothing
    kStallAfterHead,   // send the head and `body` (a part of the promised length), then stall
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::kNormal;
  // When non-zero: the Content-Length announced instead of the body's size
  // (the connection closes after `body`, or stalls for kStallAfterHead).
  size_t announced_length = 0;
};

class StageHttpServer {
 public:
  // Plain HTTP when cert_file is empty; otherwise TLS with the PEM
  // certificate chain and key. Returns null (with a message on stderr) when
  // the server cannot start. Sets no_proxy so that loopback URLs are never
  // sent through a proxy named by the environment.
  static std::unique_ptr<StageHttpServer> Start(const std::string& cert_file = "", const std::string& key_file = "");
  ~StageHttpServer();
  StageHttpServer(const StageHttpServer&) = delete;
  StageHttpServer& operator=(const StageHttpServer&) = delete;

  void Route(const std::string& path, StageRoute route);
  // "http://127.0.0.1:PORT" + path (https for TLS).
  std::string URL(const std::string& path) const;
  int port() const { return port_; }
  // Requests whose head was read completely.
  int RequestCount() const { return requests_.load(); }
  // The head of the last request read (request line and header lines).
  std::string LastRequestHead() const;
  // The paths requested so far, in order.
  std::vector<std::string> Paths() const;

 private:
  StageHttpServer() = default;
  void Loop();
  void Serve(int fd);

  UniqueFd listen_;
  UniqueFd stop_r_, stop_w_;
  SSL_CTX* tls_ = nullptr;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::map<std::string, StageRoute> routes_;
  std::string last_head_;
  std::vector<std::string> paths_;
};

}  // namespace tavisk::testkit
