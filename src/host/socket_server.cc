#include "host/socket_server.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"
#include "common/log.h"
#include "common/memory.h"
#include "common/sys.h"
#include "common/wait.h"

namespace tavisk {
namespace {

// Connection threads are many and shallow: the request loop, a handler and
// one poll loop. 256 KiB keeps 1000 idle connections near 250 MiB of address
// space instead of 8 GiB with the default stacks.
constexpr size_t kConnStackBytes = 256 * 1024;

// Signalled by every connection thread as it ends: a descriptor (and a
// thread) just came free, so an accept loop that is backing off because
// it ran out of either retries at once. A lost wake would cost at most one
// back-off sleep (500 ms), since the loop never waits on it without a
// timeout; Signal loses none anyway. Shared, so that it outlives a
// ServeSocket that returned while connection threads still run.
struct freedSignal {
  EventFd event;  // invalid when it could not be made
};

// A connection whose peer sends nothing for this long is idle: its thread
// hands back the stack pages of its last call before it waits on.
constexpr std::chrono::milliseconds kIdleAfter{100};

// The connection's socket as the request loop reads it. Once the peer has
// sent something, the socket carries a receive timeout of kIdleAfter: a
// read that times out means the peer is idle, and the thread then hands
// back the stack pages that its last call touched (a call leaves 12 KiB of
// stack resident where waiting needs 8), clears the timeout and waits on;
// the first bytes after the wait arm it again. A busy connection never
// reaches the timeout, so a call costs nothing more; an idle spell costs
// two setsockopt calls, the madvise and the page faults of the next call.
// A connection that never sent anything has nothing to hand back and is
// never armed. Without the timeout (setsockopt failed), reads are plain
// blocking reads.
class connStream : public ipc::FdStream {
 public:
  explicit connStream(int fd) : ipc::FdStream(fd), fd_(fd) {}

  Result<size_t> Read(char* buf, size_t len) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, len);
      if (n >= 0) {
        if (idle_) {
          idle_ = false;
          armed_ = setTimeout(kIdleAfter);
        }
        return static_cast<size_t>(n);
      }
      const int err = errno;
      if (err == EINTR) continue;
      if ((err == EAGAIN || err == EWOULDBLOCK) && armed_) {
        stack_.ReleaseBelowCaller();
        // Cleared, or the next timeout repeats the release: harmless.
        if (setTimeout(std::chrono::milliseconds(0))) {
          armed_ = false;
          idle_ = true;
        }
        continue;
      }
      return SysError("read", err);
    }
  }

 private:
  // SO_RCVTIMEO; zero waits without a bound. False when it failed.
  bool setTimeout(std::chrono::milliseconds t) const {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    const timeval tv{.tv_sec = static_cast<time_t>(us / 1000000), .tv_usec = static_cast<suseconds_t>(us % 1000000)};
    return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }

  int fd_;
  bool armed_ = false;  // the timeout is set
  bool idle_ = true;    // no timeout set yet, or it fired and was cleared
  StackPages stack_;
};

struct connTask {
  Context ctx;
  UniqueFd conn;
  const ipc::Dispatcher* d;
  MemoryPolicy* memory;
  std::shared_ptr<const freedSignal> freed;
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

void* runConn(void* arg) {
  std::unique_ptr<connTask> task(static_cast<connTask*>(arg));
  // An exception escaping a thread's entry would end the whole process; one
  // that escapes a handler (out of memory, say) ends only this connection.
  try {
    connStream stream(task->conn.get());
    // The request loop tells the memory policy of large frees through this
    // hook alone.
    MemoryPolicy* memory = task->memory;
    const ipc::ReleaseHook released = [memory](size_t bytes) { memory->NoteRelease(bytes); };
    Error err = ipc::Serve(task->ctx, stream, *task->d, released);
    if (err) Log("tavisk-app: conn closed with error: " + err.message());
  } catch (const std::exception& e) {
    logUnexpected(e.what());
  } catch (...) {
    logUnexpected(nullptr);
  }
  task->conn.reset();
  task->freed->event.Signal();
  return nullptr;
}

// Starts the connection's thread. On failure (EAGAIN: out of threads or
// memory) the task is handed back untouched, so that the caller can retry
// and the peer still gets its replies.
std::unique_ptr<connTask> startConnThread(std::unique_ptr<connTask> task) {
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
  int rc = pthread_create(&tid, &attr, runConn, task.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return task;
  (void)task.release();  // the thread owns it now
  return nullptr;
}

// Accept failures that say "not now" rather than "never": out of
// descriptors or memory, or a connection that went away before accept.
bool transient(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EPROTO || err == EPERM;
}

// The socket file one ServeSocket bound: its path, and the device and
// inode that bind gave it.
struct boundSocket {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  bool known = false;  // lstat after bind succeeded

  // Removes the file only while it is still this server's socket. When a
  // restart has started the next adapter on the same path before this one
  // ends, the path names the new adapter's socket, and removing it would
  // leave the new adapter running but unreachable. The bound socket holds
  // its file's inode, so no other file can have the same device and inode
  // while the listener is open. A file that cannot be identified is left
  // alone. (Between the lstat and the unlink another process could still
  // replace the file; no call removes a name only if it names a given
  // inode.)
  void RemoveIfOurs() const {
    struct stat st {};
    if (!known || ::lstat(path.c_str(), &st) != 0) return;
    if (S_ISSOCK(st.st_mode) && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
  }
};

// Binds and listens on `path`, removing whatever stood there first (its
// kind does not matter; failures to remove are ignored), and records the
// bound file in `*bound`. Errors are "listen PATH: ..."; a socket file
// bound but not listening is removed.
Result<UniqueFd> listenAt(const std::string& path, boundSocket* bound) {
  if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());

  auto listen_err = [&](Error cause) { return Error::Wrap("listen " + path + ": " + cause.message(), cause); };
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() > kMaxSocketPathBytes) {
    return listen_err(Error::New("bind: invalid argument (socket path length " + std::to_string(path.size()) +
                                 " not in 1.." + std::to_string(kMaxSocketPathBytes) + ")"));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  Result<UniqueFd> lfd = sys::Socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (!lfd.ok()) return listen_err(lfd.error());
  if (Error e = sys::Bind(lfd->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr)) return listen_err(e);
  bound->path = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    bound->dev = st.st_dev;
    bound->ino = st.st_ino;
    bound->known = true;
  }
  if (Error e = sys::Listen(lfd->get(), 4096)) {
    e = listen_err(e);
    bound->RemoveIfOurs();
    return e;
  }
  return lfd;
}

// While out of descriptors, threads or memory the loop stops watching the
// listener (it stays readable, so polling it would spin) and sleeps on the
// wake set alone: 5 ms at first, doubling up to 500 ms, so a queued client
// waits at most half a second once resources come back by some other way
// than a connection ending.
class backOff {
 public:
  static constexpr int kFirstMs = 5;
  static constexpr int kMaxMs = 500;

  bool active() const { return ms_ > 0; }
  // The sleep's bound while active.
  std::chrono::milliseconds sleep() const { return std::chrono::milliseconds(ms_); }
  // Once more out of something: twice the last sleep, at least the first.
  void Grow() { ms_ = std::min(std::max(ms_ * 2, kFirstMs), kMaxMs); }
  // Out of something after a success: the first sleep again.
  void Restart() { ms_ = kFirstMs; }
  void Reset() { ms_ = 0; }

 private:
  int ms_ = 0;
};

// The accept loop of one ServeSocket: accepts, hands each connection to a
// thread of its own, backs off while resources are short, and trims memory
// when due. Lives on ServeSocket's stack; one thread.
class acceptLoop {
 public:
  // Everything the loop itself needs is allocated here, before the socket
  // is announced, so that running out of memory is a failed start, not a
  // service that ends after it said it listens; Run allocates only per
  // connection, where a failure backs off.
  acceptLoop(const Context& ctx, int listen_fd, const ipc::Dispatcher& d, MemoryPolicy& memory)
      : ctx_(ctx),
        listen_fd_(listen_fd),
        d_(d),
        memory_(memory),
        freed_(std::make_shared<freedSignal>()),
        set_(ctx, 3) {
    if (Result<EventFd> freed = EventFd::Make(); freed.ok()) freed_->event = std::move(*freed);
  }

  // Returns no error once the context has ended; otherwise the failure of
  // poll or accept that ended serving.
  Error Run() {
    for (;;) {
      const int listener = prepareWait();
      const Error woke = set_.Wait();
      // The trim, when due, after every wake.
      memory_.DrainWakeFd();
      memory_.TrimIfDue();
      if (woke) {
        if (set_.poll_errno() == 0) return Error();  // the context ended
        if (set_.poll_errno() == ENOMEM) {
          backoff_.Grow();
          continue;
        }
        return Error::Wrapf("accept: ", woke);
      }
      freed_->event.Drain();
      if (pending_) {
        retryPending();
        continue;
      }
      if (!backoff_.active() && !set_.Ready(listener)) continue;
      RETURN_IF_ERROR(acceptOne());
    }
  }

 private:
  // Sets up one wait: on the listener (unless backing off, when it stays
  // readable and polling it would spin) and on what else wakes the loop.
  // Closing a listening socket does not wake a thread blocked in accept()
  // on Linux, so the loop waits on the socket and these together: the
  // context's end, a connection's end (a descriptor came free) and an armed
  // trim; no longer than the context's deadline, the back-off and the next
  // trim. Returns the listener's index in the set.
  int prepareWait() {
    set_.Clear();
    const int listener = backoff_.active() ? -1 : set_.Add(listen_fd_, POLLIN);
    set_.Add(freed_->event.fd(), POLLIN);
    set_.Add(memory_.WakeFd(), POLLIN);
    if (backoff_.active()) set_.WakeWithin(backoff_.sleep());
    if (const auto trim = memory_.NextTrim()) set_.WakeAt(*trim);
    return listener;
  }

  // A connection accepted earlier whose thread could not start: tried
  // again before anything else is accepted.
  void retryPending() {
    pending_ = startConnThread(std::move(pending_));
    if (pending_) {
      backoff_.Grow();
    } else {
      backoff_.Reset();
    }
  }

  // Accepts one waiting connection, if any, and starts its thread. Fails
  // only when accept fails for good.
  Error acceptOne() {
    const int cfd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) {
        backoff_.Reset();
        return Error();
      }
      if (!transient(err)) return Error::Wrapf("accept: ", SysError("accept", err));
      // Out of descriptors or memory: wait for connections to end rather
      // than give up serving.
      backoff_.Grow();
      return Error();
    }
    UniqueFd conn(cfd);
    std::unique_ptr<connTask> task(new (std::nothrow) connTask{ctx_, std::move(conn), &d_, &memory_, freed_});
    if (!task) {
      // Out of memory: this connection is closed (its peer sees the end)
      // and the loop backs off as for any other exhaustion. The line is a
      // literal, as Log allocates nothing.
      Log("tavisk-app: conn closed with error: out of memory");
      backoff_.Restart();
      return Error();
    }
    backoff_.Reset();
    pending_ = startConnThread(std::move(task));
    if (pending_) backoff_.Restart();
    return Error();
  }

  const Context& ctx_;
  const int listen_fd_;
  const ipc::Dispatcher& d_;
  MemoryPolicy& memory_;
  // Shared with the connection threads, which may outlive the loop.
  std::shared_ptr<freedSignal> freed_;
  PollSet set_;
  std::unique_ptr<connTask> pending_;  // accepted, its thread not yet started
  backOff backoff_;
};

}  // namespace

Error ServeSocket(const Context& ctx, const std::string& socket_path, const ipc::Dispatcher& d, MemoryPolicy& memory) {
  boundSocket bound;
  UniqueFd lfd = TRY(listenAt(socket_path, &bound));
  // From here on every way out removes the socket file, if it is still
  // ours, then closes it.
  struct Cleanup {
    const boundSocket& bound;
    UniqueFd& fd;
    ~Cleanup() {
      bound.RemoveIfOurs();
      fd.reset();
    }
  } cleanup{bound, lfd};

  acceptLoop loop(ctx, lfd.get(), d, memory);
  Log("tavisk-app: listening on " + socket_path);
  return loop.Run();
}

}  // namespace tavisk
