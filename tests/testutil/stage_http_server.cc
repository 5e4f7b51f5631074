/*
 * Runs a small HTTP/1.1 server on a loopback port, plain or TLS, for staging tests. Start binds
 * port 0, reads back the port the kernel chose and starts Loop on a thread, which accepts one
 * connection at a time; Serve reads one request head, picks a reply by exact path from the routes
 * registered with Route, and answers with Connection: close. Routes, recorded paths and the last
 * head are shared with the test thread under mu_. A byte on the stop pipe ends the accept wait and
 * any wait inside a connection.
 */
#include "testutil/stage_http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tavisk::testkit {
namespace {

const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// One accepted connection, plain or TLS.
struct Conn {
  int fd = -1;
  int stop = -1;
  SSL* ssl = nullptr;

  // Waits for input or the server's stop; false on stop.
  bool waitReadable() {
    // Decrypted bytes already buffered by OpenSSL would not make the socket readable, so they are
    // checked first.
    if (ssl != nullptr && SSL_pending(ssl) > 0) return true;
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (p[1].revents != 0) return false;
      return true;
    }
  }
  // Bytes read, 0 at end of stream or on failure.
  size_t read(char* buf, size_t n) {
    // Stop, read errors and TLS failures all come back as 0, so Serve treats each of them as end
    // of stream.
    if (!waitReadable()) return 0;
    if (ssl != nullptr) {
      int r = SSL_read(ssl, buf, static_cast<int>(n));
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
    ssize_t r = ::recv(fd, buf, n, 0);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  bool writeAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (ssl != nullptr) {
        int w = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; the
        // 10-second send timeout set in Loop makes a stuck send fail too.
        ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += static_cast<size_t>(w);
      }
    }
    return true;
  }
  // Sends nothing more until the peer closes or the server stops.
  void stall() {
    char buf[4096];
    pollfd p[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      int n = ::poll(p, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return;
      // Bytes are read from the raw socket and dropped, so further sending by the client neither
      // fills the buffer nor keeps poll reporting input; 0 means the peer closed.
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return;
    }
  }
};

}  // namespace

std::unique_ptr<StageHttpServer> StageHttpServer::Start(const std::string& cert_file, const std::string& key_file) {
  // A client that gives up mid-body must not kill the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // Loopback traffic never goes through a proxy that the environment names.
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  std::unique_ptr<StageHttpServer> s(new StageHttpServer());
  if (!cert_file.empty()) {
    s->tls_ = SSL_CTX_new(TLS_server_method());
    if (s->tls_ == nullptr || SSL_CTX_use_certificate_chain_file(s->tls_, cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(s->tls_, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
      fprintf(stderr, "stage_http_server: cannot load %s / %s\n", cert_file.c_str(), key_file.c_str());
      return nullptr;
    }
  }
  s->listen_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s->listen_) return nullptr;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s->listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listen_.get(), 16) != 0) {
    perror("stage_http_server: bind/listen");
    return nullptr;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  s->port_ = ntohs(addr.sin_port);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  s->stop_r_.reset(p[0]);
  s->stop_w_.reset(p[1]);
  // The thread starts last, after every member Loop uses is set; the raw pointer stays valid
  // because the destructor joins before the object goes.
  s->thread_ = std::thread([srv = s.get()] { srv->Loop(); });
  return s;
}

StageHttpServer::~StageHttpServer() {
  if (stop_w_) {
    // The byte is never read, so the pipe stays readable and wakes both Loop and any connection
    // wait; the join comes before SSL_CTX_free since Serve makes SSL objects from tls_.
    char c = 1;
    (void)!::write(stop_w_.get(), &c, 1);
  }
  if (thread_.joinable()) thread_.join();
  if (tls_ != nullptr) SSL_CTX_free(tls_);
}

void StageHttpServer::Route(const std::string& path, StageRoute route) {
  std::lock_guard<std::mutex> lock(mu_);
  // Taken under mu_ because Serve reads routes_ on the server thread; a replaced route applies
  // from the next request.
  routes_[path] = std::move(route);
}

std::string StageHttpServer::URL(const std::string& path) const {
  return std::string(tls_ != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> StageHttpServer::Paths() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paths_;
}

std::string StageHttpServer::LastRequestHead() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_head_;
}

void StageHttpServer::Loop() {
  for (;;) {
    pollfd p[2] = {{listen_.get(), POLLIN, 0}, {stop_r_.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || p[1].revents != 0) return;
    UniqueFd c(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!c) continue;
    // A peer that never finishes a TLS handshake cannot hold the thread.
    timeval tv{10, 0};
    ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Serve(c.get());
  }
}

void StageHttpServer::Serve(int fd) {
  Conn conn;
  conn.fd = fd;
  conn.stop = stop_r_.get();
  SSL* ssl = nullptr;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // Clearing the error queue keeps this failure from showing in later OpenSSL calls on this
      // thread.
      ERR_clear_error();
      SSL_free(ssl);
      return;
    }
    conn.ssl = ssl;
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line ends the head, 65536 bytes (1 << 16) are held, or the stream ends;
  // bytes of a body may come along in `head`.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
    size_t n = conn.read(buf, sizeof buf);
    if (n == 0) break;
    head.append(buf, n);
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    std::string path;
    size_t sp1 = head.find(' ');
    size_t sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
    // The path is the text between the first two spaces: "GET /a?x=1 HTTP/1.1" gives "/a?x=1", so
    // a query must be part of the registered path.
    if (sp2 != std::string::npos) path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    StageRoute route;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The +2 keeps the CRLF of the last header line: a head ending "Host: x\r\n\r\n" is stored
      // ending "Host: x\r\n".
      last_head_ = head.substr(0, head.find("\r\n\r\n") + 2);
      paths_.push_back(path);
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        // Copied so that the reply is built and sent without holding mu_.
        route = it->second;
        found = true;
      }
    }
    ++requests_;
    // An unregistered /r/N gives a chain of N redirects: /r/3 points to /r/2, then /r/1, then
    // /file; a non-number after /r/ reads as 0 and goes straight to /file.
    if (!found && path.rfind("/r/", 0) == 0) {
      int n = std::atoi(path.c_str() + 3);
      route.status = 302;
      route.headers.push_back({"Location", n > 1 ? "/r/" + std::to_string(n - 1) : "/file"});
      route.body = "redirect";
      found = true;
    }
    if (!found) {
      route.status = 404;
      route.body = "not found";
    }
    if (route.mode == StageRoute::Mode::kStallBeforeHead) {
      conn.stall();
    } else {
      // A nonzero announced_length is written as Content-Length while the body is sent as it is,
      // so a route may promise 100 bytes and close after 10.
      size_t length = route.announced_length != 0 ? route.announced_length : route.body.size();
      std::string out = "HTTP/1.1 " + std::to_string(route.status) + " " + reasonOf(route.status) + "\r\n";
      out += "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
      for (const auto& [k, v] : route.headers) out += k + ": " + v + "\r\n";
      out += "\r\n";
      out += route.body;
      if (conn.writeAll(out) && route.mode == StageRoute::Mode::kStallAfterHead) conn.stall();
    }
  }
  if (ssl != nullptr) {
    // SSL_shutdown sends the TLS close; the socket itself is closed by the UniqueFd in Loop.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
}

}  // namespace tavisk::testkit
