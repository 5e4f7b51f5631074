// frame_server: the limit for "tavisk.help". A Unix-socket server that
// answers every request frame with the bytes of the adapter's help reply,
//   {"type":"reply","req_id":"<the request's id>","payload":<help document>}
// with the document encoded once at start-up by the adapter's own encoder.
// Like the adapter it runs one thread per connection (same 256 KiB
// stacks) and reads a frame as a 4-byte header read and a body read. It
// writes a reply as a 4-byte header write then a body write, or with
// --writev 1 as one writev(2) of both. It does the least the exchange
// needs: the request's id is found by a plain scan, not by decoding the
// envelope.
//
//   frame_server --socket P [--version V] [--writev 1]
//
// Prints "listening on P" on standard error; stops on SIGTERM or SIGINT.
#include <pthread.h>
#include <sys/uio.h>

#include <thread>

#include "bench/bench_util.h"
#include "host/help.h"

namespace {

std::string g_tail;  // "\",\"payload\":" + document + "}"
bool g_writev = false;

// Both buffers in one writev(2), carrying on after a short one.
bool writeBoth(int fd, const char* hdr, size_t hlen, const char* body, size_t blen) {
  iovec iov[2] = {{const_cast<char*>(hdr), hlen}, {const_cast<char*>(body), blen}};
  iovec* v = iov;
  int cnt = 2;
  while (cnt > 0) {
    ssize_t n = ::writev(fd, v, cnt);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    auto left = static_cast<size_t>(n);
    while (cnt > 0 && left >= v->iov_len) {
      left -= v->iov_len;
      ++v;
      --cnt;
    }
    if (cnt > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + left;
      v->iov_len -= left;
    }
  }
  return true;
}

void* Conn(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  static constexpr std::string_view kHead = "{\"type\":\"reply\",\"req_id\":\"";
  std::string body;
  for (;;) {
    unsigned char h[4];
    if (!bench::ReadFull(fd, reinterpret_cast<char*>(h), 4)) break;
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3];
    if (n == 0 || n > 1048576) break;
    body.resize(n);
    if (!bench::ReadFull(fd, body.data(), n)) break;
    std::string_view id;
    size_t at = body.find("\"req_id\":\"");
    if (at != std::string::npos) {
      std::string_view rest = std::string_view(body).substr(at + 10);
      id = rest.substr(0, rest.find('"'));
    }
    std::string reply;
    reply.reserve(kHead.size() + id.size() + g_tail.size());
    reply.append(kHead);
    reply.append(id);
    reply.append(g_tail);
    const uint32_t m = static_cast<uint32_t>(reply.size());
    const char hdr[4] = {static_cast<char>(m >> 24), static_cast<char>(m >> 16), static_cast<char>(m >> 8),
                         static_cast<char>(m)};
    if (g_writev) {
      if (!writeBoth(fd, hdr, 4, reply.data(), reply.size())) break;
    } else if (!bench::WriteAll(fd, hdr, 4) || !bench::WriteAll(fd, reply.data(), reply.size())) {
      break;
    }
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  const std::string path = a.Need("socket");
  g_writev = a.Num("writev", 0) != 0;
  g_tail = "\",\"payload\":" + tavisk::EncodeHelpDoc(tavisk::BuildHelpDoc(a.Str("version", "unknown"))).text() + "}";
  sigset_t stop;
  bench::BlockStopSignals(&stop);
  ::signal(SIGPIPE, SIG_IGN);
  const int lfd = bench::ListenUnix(path);
  std::fprintf(stderr, "frame_server: listening on %s\n", path.c_str());
  std::thread([&stop, &path] {
    int sig;
    sigwait(&stop, &sig);
    ::unlink(path.c_str());
    ::_exit(0);
  }).detach();
  for (;;) {
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      bench::DieErrno("accept");
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    if (pthread_create(&tid, &attr, Conn, reinterpret_cast<void*>(static_cast<intptr_t>(cfd))) != 0) ::close(cfd);
    pthread_attr_destroy(&attr);
  }
}
