// frame_server: the limit for "tavisk.help". A Unix-socket server that
// answers every request frame with the bytes of the adapter's help reply,
//   {"type":"reply","req_id":"<the request's id>","payload":<help document>}
// with the document encoded once at start-up by the adapter's own encoder.
// Like the adapter it runs one thread per connection (same 256 KiB
// stacks), reads a frame as a 4-byte header read and a body read, and
// writes a reply as a 4-byte header write then a body write. It does the
// least the exchange needs: the request's id is found by a plain scan, not
// by decoding the envelope.
//
//   frame_server --socket P [--version V]
//
// Prints "listening on P" on standard error; stops on SIGTERM or SIGINT.
#include <pthread.h>

#include <thread>

#include "bench/bench_util.h"
#include "host/help.h"

namespace {

std::string g_tail;  // "\",\"payload\":" + document + "}"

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
    if (!bench::WriteAll(fd, hdr, 4) || !bench::WriteAll(fd, reply.data(), reply.size())) break;
  }
  ::close(fd);
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  const std::string path = a.Need("socket");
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
