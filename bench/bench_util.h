// Small helpers shared by the bench programs: clocks, option parsing,
// percentiles, Unix-socket set-up and whole reads/writes. Header-only; the
// bench programs are tools, not part of the adapter, and report errors by
// printing them and exiting non-zero.
#pragma once

#include <errno.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

[[noreturn]] inline void Die(const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  std::exit(2);
}

[[noreturn]] inline void DieErrno(const std::string& what) { Die(what + ": " + std::strerror(errno)); }

// "--name value" options; repeated names keep every value in order. The
// arguments after "--" are kept apart (a command to run).
class Args {
 public:
  Args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      if (a == "--") {
        for (++i; i < argc; ++i) rest_.push_back(argv[i]);
        break;
      }
      if (a.rfind("--", 0) != 0 || i + 1 >= argc) Die("bad argument: " + a);
      opts_[a.substr(2)].push_back(argv[++i]);
    }
  }
  std::string Str(const std::string& name, const std::string& def = "") const {
    auto it = opts_.find(name);
    return it == opts_.end() ? def : it->second.back();
  }
  std::string Need(const std::string& name) const {
    auto it = opts_.find(name);
    if (it == opts_.end()) Die("missing --" + name);
    return it->second.back();
  }
  double Num(const std::string& name, double def) const {
    auto it = opts_.find(name);
    return it == opts_.end() ? def : std::strtod(it->second.back().c_str(), nullptr);
  }
  std::vector<std::string> All(const std::string& name) const {
    auto it = opts_.find(name);
    return it == opts_.end() ? std::vector<std::string>{} : it->second;
  }
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  std::map<std::string, std::vector<std::string>> opts_;
  std::vector<std::string> rest_;
};

// The q-quantile (0..1) of `v`, in the units of v; 0 for an empty list.
inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

inline sockaddr_un UnixAddr(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) Die("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) DieErrno("socket");
  sockaddr_un addr = UnixAddr(path);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Binds and listens; the "listening on" line is the caller's.
inline int ListenUnix(const std::string& path) {
  ::unlink(path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) DieErrno("socket");
  sockaddr_un addr = UnixAddr(path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) DieErrno("bind " + path);
  if (::listen(fd, 4096) != 0) DieErrno("listen");
  return fd;
}

// Reads exactly len bytes; false at end of stream or on error.
inline bool ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

inline bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

inline std::string ReadFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) DieErrno("open " + path);
  std::string s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// The environment the adapter gives its backend: these names, when set.
inline std::vector<std::string> BackendEnv() {
  std::vector<std::string> env;
  for (const char* k : {"PATH", "LANG", "LC_ALL", "LC_CTYPE", "HOME", "TMPDIR"}) {
    if (const char* v = ::getenv(k)) env.push_back(std::string(k) + "=" + v);
  }
  return env;
}

// Blocks SIGTERM and SIGINT in the calling thread (and threads it starts)
// and returns once one of them arrives.
inline void BlockStopSignals(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, set, nullptr);
}

}  // namespace bench
