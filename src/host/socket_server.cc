#include "host/socket_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/memory.h"

namespace tavisk {
namespace {

// Connection threads are many and shallow: the request loop, a handler and
// one poll loop. 256 KiB keeps 1000 idle connections near 250 MiB of address
// space instead of 8 GiB with the default stacks.
constexpr size_t kConnStackBytes = 256 * 1024;

// Written by every connection thread as it ends: a descriptor (and a
// thread) just came free, so an accept loop that is backing off because
// it ran out of either retries at once. Shared, so that it outlives a
// ServeSocket that returned while connection threads still run.
struct FreedSignal {
  UniqueFd event;  // eventfd, non-blocking; invalid when it could not be made
  void Notify() const {
    if (!event) return;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(event.get(), &one, sizeof one);
  }
  void Drain() const {
    if (!event) return;
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(event.get(), &count, sizeof count);
  }
};

struct ConnTask {
  Context ctx;
  UniqueFd conn;
  const ipc::Dispatcher* d;
  std::shared_ptr<const FreedSignal> freed;
};

// Reports an exception that ended a connection. Building the line may
// itself fail for want of memory; nothing may escape a thread's entry, so
// then the line is lost.
void logUnexpected(const char* what) noexcept {
  try {
    std::string line = "tavisk-app: conn closed with error: unexpected exception";
    if (what != nullptr) {
      line += ": ";
      line += what;
    }
    Log(line);
  } catch (...) {
  }
}

void* RunConn(void* arg) {
  std::unique_ptr<ConnTask> task(static_cast<ConnTask*>(arg));
  // An exception escaping a thread's entry would end the whole process; one
  // that escapes a handler (out of memory, say) ends only this connection.
  try {
    ipc::FdStream stream(task->conn.get());
    Error err = ipc::Serve(task->ctx, stream, *task->d);
    if (err) Log("tavisk-app: conn closed with error: " + err.message());
  } catch (const std::exception& e) {
    logUnexpected(e.what());
  } catch (...) {
    logUnexpected(nullptr);
  }
  task->conn.reset();
  task->freed->Notify();
  return nullptr;
}

// Starts the connection's thread. On failure (EAGAIN: out of threads or
// memory) the task is handed back untouched, so that the caller can retry
// and the peer still gets its replies.
std::unique_ptr<ConnTask> StartConnThread(std::unique_ptr<ConnTask> task) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return task;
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
  int rc = pthread_create(&tid, &attr, RunConn, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return task;
  (void)task.release();  // the thread owns it now
  return nullptr;
}

// Accept failures that say "not now" rather than "never": out of
// descriptors or memory, or a connection that went away before accept.
bool Transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

// While out of descriptors, threads or memory the loop stops watching the
// listener (it stays readable, so polling it would spin) and sleeps on the
// context and the freed signal alone: 5 ms at first, doubling up to 500 ms,
// so a queued client waits at most half a second once resources come back
// by some other way than a connection ending.
constexpr int kFirstBackoffMs = 5;
constexpr int kMaxBackoffMs = 500;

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

  // Closing a listening socket does not wake a thread blocked in accept()
  // on Linux, so the loop waits on the socket and the context together.
  // Besides the listener it wakes for the context's end, a connection's
  // end (a descriptor came free) and an armed trim.
  auto freed = std::make_shared<FreedSignal>();
  freed->event.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::vector<int> wake_fds;
  ctx.PollFds(&wake_fds);
  if (freed->event) wake_fds.push_back(freed->event.get());
  if (const int trim = TrimWakeFd(); trim >= 0) wake_fds.push_back(trim);
  // Everything the loop itself needs is allocated before the socket is
  // announced, so that running out of memory here is a failed start, not a
  // service that ends after it said it listens; the loop below allocates
  // only per connection, where a failure backs off.
  std::vector<pollfd> pfds;
  pfds.reserve(1 + wake_fds.size());
  Log("tavisk-app: listening on " + socket_path);

  std::unique_ptr<ConnTask> pending;  // accepted, its thread not yet started
  int backoff_ms = 0;
  auto backOff = [&backoff_ms] { backoff_ms = std::min(std::max(backoff_ms * 2, kFirstBackoffMs), kMaxBackoffMs); };
  for (;;) {
    if (ctx.Done()) return Error();
    pfds.clear();
    if (backoff_ms == 0) pfds.push_back({lfd.get(), POLLIN, 0});
    for (int fd : wake_fds) pfds.push_back({fd, POLLIN, 0});
    int timeout = ctx.PollTimeoutMs();
    for (int t : {backoff_ms > 0 ? backoff_ms : -1, TrimPollTimeoutMs()}) {
      if (t >= 0 && (timeout < 0 || t < timeout)) timeout = t;
    }
    const int rc = ::poll(pfds.data(), pfds.size(), timeout);
    // Saved before the drain and the trim, whose own calls overwrite errno.
    const int poll_err = rc < 0 ? errno : 0;
    DrainTrimWakeFd();
    TrimIfDue();
    if (poll_err == ENOMEM) {
      backOff();
      continue;
    }
    if (poll_err != 0 && poll_err != EINTR) return Error::Wrapf("accept: ", SysError("poll", poll_err));
    if (ctx.Done()) return Error();
    freed->Drain();
    if (pending) {
      pending = StartConnThread(std::move(pending));
      if (pending) {
        backOff();
      } else {
        backoff_ms = 0;
      }
      continue;
    }
    if (rc <= 0 && backoff_ms == 0) continue;
    int cfd = ::accept4(lfd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        backoff_ms = 0;
        continue;
      }
      if (!Transient(err)) return Error::Wrapf("accept: ", SysError("accept", err));
      // Out of descriptors or memory: wait for connections to end rather
      // than give up serving.
      backOff();
      continue;
    }
    UniqueFd conn(cfd);
    std::unique_ptr<ConnTask> task(new (std::nothrow) ConnTask{ctx, std::move(conn), &d, freed});
    if (!task) {
      // Out of memory: this connection is closed (its peer sees the end)
      // and the loop backs off as for any other exhaustion.
      backoff_ms = kFirstBackoffMs;
      continue;
    }
    backoff_ms = 0;
    pending = StartConnThread(std::move(task));
    if (pending) backoff_ms = kFirstBackoffMs;
  }
}

}  // namespace tavisk
