#include "host/socket_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/log.h"

namespace tavisk {
namespace {

// Connection threads are many and shallow: the request loop, a handler and
// one poll loop. 256 KiB keeps 1000 idle connections near 250 MiB of address
// space instead of 8 GiB with the default stacks.
constexpr size_t kConnStackBytes = 256 * 1024;

struct ConnTask {
  Context ctx;
  UniqueFd conn;
  const ipc::Dispatcher* d;
};

void* RunConn(void* arg) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(arg));
  // An exception escaping a thread's entry would end the whole process; one
  // that escapes a handler (out of memory, say) ends only this connection.
  try {
    ipc::FdStream stream(task->conn.get());
    Error err = ipc::Serve(task->ctx, stream, *task->d);
    if (err) Log("tavisk-app: conn closed with error: " + err.message());
  } catch (const std::exception& e) {
    Log(std::string("tavisk-app: conn closed with error: unexpected exception: ") + e.what());
  } catch (...) {
    Log("tavisk-app: conn closed with error: unexpected exception");
  }
  return nullptr;  // the connection closes with the task
}

bool StartConnThread(std::unique_ptr<ConnTask> task) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  size_t stack = kConnStackBytes;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  stack *= 8;  // sanitizers grow frames several times over
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  stack *= 8;
#endif
#endif
  pthread_attr_setstacksize(&attr, stack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  ConnTask* raw = task.release();
  int rc = pthread_create(&tid, &attr, RunConn, raw);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete raw;  // closes the connection: the peer sees it end
    return false;
  }
  return true;
}

// Accept failures that say "not now" rather than "never": out of
// descriptors or memory, or a connection that went away before accept.
bool Transient(int err) {
  return err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EMFILE || err == ENFILE ||
         err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

}  // namespace

Error ServeSocket(const Context& ctx, const std::string& socket_path, const ipc::Dispatcher& d) {
  // Whatever stands at the path goes, whatever its kind; failures are ignored.
  if (::unlink(socket_path.c_str()) != 0) ::rmdir(socket_path.c_str());

  auto listen_err = [&](Error cause) { return Error::Wrap("listen " + socket_path + ": " + cause.message(), cause); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    return listen_err(Error::New("bind: invalid argument (socket path length " +
                                 std::to_string(socket_path.size()) + " not in 1..107)"));
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  UniqueFd lfd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!lfd) return listen_err(SysError("socket", errno));
  if (::bind(lfd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return listen_err(SysError("bind", errno));
  }
  if (::listen(lfd.get(), 4096) != 0) {
    Error e = listen_err(SysError("listen", errno));
    ::unlink(socket_path.c_str());
    return e;
  }
  // From here on every way out removes the socket file, then closes it.
  struct Cleanup {
    const std::string& path;
    UniqueFd& fd;
    ~Cleanup() {
      ::unlink(path.c_str());
      fd.reset();
    }
  } cleanup{socket_path, lfd};

  Log("tavisk-app: listening on " + socket_path);

  // Closing a listening socket does not wake a thread blocked in accept()
  // on Linux, so the loop waits on the socket and the context together.
  std::vector<int> ctx_fds;
  ctx.PollFds(&ctx_fds);
  std::vector<pollfd> pfds;
  pfds.push_back({lfd.get(), POLLIN, 0});
  for (int fd : ctx_fds) pfds.push_back({fd, POLLIN, 0});
  int backoff_ms = 0;
  for (;;) {
    if (ctx.Done()) return Error();
    int rc = ::poll(pfds.data(), pfds.size(), backoff_ms > 0 ? backoff_ms : ctx.PollTimeoutMs());
    if (rc < 0 && errno != EINTR) return Error::Wrapf("accept: ", SysError("poll", errno));
    if (ctx.Done()) return Error();
    if (rc <= 0 && backoff_ms == 0) continue;
    int cfd = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (Transient(err)) {
        // Out of descriptors or memory: wait for connections to end rather
        // than give up serving. 5 ms doubling to 1 s.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        continue;
      }
      return Error::Wrapf("accept: ", SysError("accept", err));
    }
    backoff_ms = 0;
    auto task = std::make_unique<ConnTask>(ConnTask{ctx, UniqueFd(cfd), &d});
    if (!StartConnThread(std::move(task))) {
      backoff_ms = 5;
    }
  }
}

}  // namespace tavisk
