// bench_client: the load generator. Opens N connections to a Unix socket and
// keeps one request outstanding on each (closed loop), from one epoll loop
// per client thread. Every reply is checked byte for byte against
//   {"type":"reply","req_id":"<id of its request>","payload":<expected>}
// and counted as bad (wrong kind or bytes), misordered (the id of another
// request of that connection) or lost (the connection ended, or the reply
// did not come within --drain seconds after the run). Requests are the
// same bytes whichever server answers.
//
//   bench_client --socket P --conns N --seconds S [--warmup W] [--threads T]
//                --method M [--payload JSON]
//                (--expect-help VERSION | --expect-payload-file F)
//
// Prints one line: rps=... p50_us=... p90_us=... p99_us=... reqs=... bad=...
// misordered=... lost=...; exits 1 when any reply was bad, misordered or lost.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <atomic>
#include <thread>

#include "bench/bench_util.h"
#include "host/help.h"

namespace {

struct Shared {
  std::string socket;
  std::string method;
  std::string payload;   // request payload, may be empty
  std::string expected;  // reply payload bytes
  int64_t stats_from = 0, stats_to = 0, drain_until = 0;
};

struct Conn {
  int fd = -1;
  int index = 0;
  uint64_t seq = 0;  // sequence number of the outstanding request
  bool waiting = false;
  int64_t sent_at = 0;
  std::string id;  // id of the outstanding request
  std::string rbuf;
  size_t need = 0;  // bytes of the reply frame, header included, once known
};

struct Totals {
  std::vector<double> lat_us;
  uint64_t ok = 0, bad = 0, misordered = 0, lost = 0;
};

std::string RequestFrame(const Shared& s, const std::string& id) {
  std::string body = "{\"type\":\"req\",\"req_id\":\"" + id + "\",\"method\":\"" + s.method + "\"";
  if (!s.payload.empty()) body += ",\"payload\":" + s.payload;
  body += "}";
  const uint32_t n = static_cast<uint32_t>(body.size());
  std::string frame = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  return frame + body;
}

bool Send(const Shared& s, Conn* c) {
  c->id = std::to_string(c->index) + "-" + std::to_string(++c->seq);
  std::string f = RequestFrame(s, c->id);
  c->sent_at = bench::NowNs();
  c->waiting = true;
  size_t off = 0;
  while (off < f.size()) {
    ssize_t n = ::send(c->fd, f.data() + off, f.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      std::this_thread::yield();  // requests are tiny; a full buffer is brief
    } else {
      return false;
    }
  }
  return true;
}

// Classifies one whole reply body.
enum class Verdict { kOk, kBad, kMisordered };
Verdict Check(const Shared& s, const Conn& c, std::string_view body) {
  static constexpr std::string_view kHead = "{\"type\":\"reply\",\"req_id\":\"";
  static constexpr std::string_view kMid = "\",\"payload\":";
  const size_t want = kHead.size() + c.id.size() + kMid.size() + s.expected.size() + 1;
  if (body.size() == want && body.substr(0, kHead.size()) == kHead && body.substr(kHead.size(), c.id.size()) == c.id &&
      body.substr(kHead.size() + c.id.size(), kMid.size()) == kMid &&
      body.substr(kHead.size() + c.id.size() + kMid.size(), s.expected.size()) == s.expected && body.back() == '}') {
    return Verdict::kOk;
  }
  // Another request's id of this connection: out of order.
  size_t at = body.find("\"req_id\":\"");
  if (at != std::string_view::npos) {
    std::string_view rest = body.substr(at + 10);
    std::string_view id = rest.substr(0, rest.find('"'));
    std::string prefix = std::to_string(c.index) + "-";
    if (id != c.id && id.substr(0, prefix.size()) == prefix) return Verdict::kMisordered;
  }
  return Verdict::kBad;
}

void RunThread(const Shared& s, std::vector<Conn*> conns, Totals* t) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) bench::DieErrno("epoll_create1");
  size_t open = 0;
  for (Conn* c : conns) {
    int fl = ::fcntl(c->fd, F_GETFL);
    ::fcntl(c->fd, F_SETFL, fl | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0) bench::DieErrno("epoll_ctl");
    if (Send(s, c)) {
      ++open;
    } else {
      ++t->lost;
      c->waiting = false;
    }
  }
  auto finish = [&](Conn* c) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
    ::close(c->fd);
    c->fd = -1;
    --open;
  };
  std::vector<epoll_event> evs(256);
  char buf[256 * 1024];
  while (open > 0) {
    const int64_t now = bench::NowNs();
    if (now >= s.drain_until) break;
    int timeout = static_cast<int>(std::min<int64_t>((s.drain_until - now) / 1000000 + 1, 1000));
    int n = ::epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), timeout);
    if (n < 0 && errno != EINTR) bench::DieErrno("epoll_wait");
    for (int i = 0; i < n; ++i) {
      Conn* c = static_cast<Conn*>(evs[i].data.ptr);
      if (c->fd < 0) continue;
      bool closed = false;
      for (;;) {
        ssize_t r = ::read(c->fd, buf, sizeof buf);
        if (r > 0) {
          c->rbuf.append(buf, static_cast<size_t>(r));
          if (static_cast<size_t>(r) < sizeof buf) break;
        } else if (r < 0 && errno == EINTR) {
          continue;
        } else if (r < 0 && errno == EAGAIN) {
          break;
        } else {
          closed = true;
          break;
        }
      }
      // Whole replies in the buffer; a closed-loop peer sends one at a time,
      // but a misbehaving one may send more.
      for (;;) {
        if (c->need == 0 && c->rbuf.size() >= 4) {
          const auto* h = reinterpret_cast<const unsigned char*>(c->rbuf.data());
          c->need = 4 + ((uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | h[3]);
        }
        if (c->need == 0 || c->rbuf.size() < c->need) break;
        const int64_t done = bench::NowNs();
        std::string_view body(c->rbuf.data() + 4, c->need - 4);
        if (!c->waiting) {
          ++t->bad;  // a reply nobody asked for
        } else {
          switch (Check(s, *c, body)) {
            case Verdict::kOk:
              ++t->ok;
              if (done >= s.stats_from && done < s.stats_to) {
                t->lat_us.push_back(static_cast<double>(done - c->sent_at) / 1000.0);
              }
              break;
            case Verdict::kBad: ++t->bad; break;
            case Verdict::kMisordered: ++t->misordered; break;
          }
        }
        c->waiting = false;
        c->rbuf.erase(0, c->need);
        c->need = 0;
      }
      if (closed) {
        if (c->waiting) ++t->lost;
        finish(c);
        continue;
      }
      if (!c->waiting) {
        if (bench::NowNs() < s.stats_to) {
          if (!Send(s, c)) {
            ++t->lost;
            c->waiting = false;
            finish(c);
          }
        } else {
          finish(c);
        }
      }
    }
  }
  for (Conn* c : conns) {
    if (c->fd >= 0) {
      if (c->waiting) ++t->lost;
      ::close(c->fd);
    }
  }
  ::close(ep);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Args a(argc, argv);
  Shared s;
  s.socket = a.Need("socket");
  s.method = a.Need("method");
  s.payload = a.Str("payload");
  if (!a.Str("expect-help").empty()) {
    s.expected = tavisk::EncodeHelpDoc(tavisk::BuildHelpDoc(a.Str("expect-help"))).text();
  } else {
    s.expected = bench::ReadFile(a.Need("expect-payload-file"));
  }
  const int nconns = static_cast<int>(a.Num("conns", 1));
  const int nthreads = std::max(1, std::min(nconns, static_cast<int>(a.Num("threads", 1))));
  const double seconds = a.Num("seconds", 2), warmup = a.Num("warmup", 0.3), drain = a.Num("drain", 10);

  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  std::vector<Conn> conns(static_cast<size_t>(nconns));
  for (int i = 0; i < nconns; ++i) {
    conns[i].index = i;
    conns[i].fd = bench::ConnectUnix(s.socket);
    if (conns[i].fd < 0) bench::DieErrno("connect " + s.socket);
  }
  const int64_t t0 = bench::NowNs();
  s.stats_from = t0 + static_cast<int64_t>(warmup * 1e9);
  s.stats_to = s.stats_from + static_cast<int64_t>(seconds * 1e9);
  s.drain_until = s.stats_to + static_cast<int64_t>(drain * 1e9);

  std::vector<Totals> totals(static_cast<size_t>(nthreads));
  std::vector<std::thread> threads;
  for (int t = 0; t < nthreads; ++t) {
    std::vector<Conn*> mine;
    for (int i = t; i < nconns; i += nthreads) mine.push_back(&conns[i]);
    threads.emplace_back(RunThread, std::cref(s), std::move(mine), &totals[t]);
  }
  for (auto& th : threads) th.join();

  Totals all;
  for (auto& t : totals) {
    all.lat_us.insert(all.lat_us.end(), t.lat_us.begin(), t.lat_us.end());
    all.ok += t.ok;
    all.bad += t.bad;
    all.misordered += t.misordered;
    all.lost += t.lost;
  }
  std::printf("rps=%.1f p50_us=%.1f p90_us=%.1f p99_us=%.1f reqs=%llu bad=%llu misordered=%llu lost=%llu\n",
              static_cast<double>(all.lat_us.size()) / seconds, bench::Quantile(all.lat_us, 0.50),
              bench::Quantile(all.lat_us, 0.90), bench::Quantile(all.lat_us, 0.99),
              static_cast<unsigned long long>(all.ok), static_cast<unsigned long long>(all.bad),
              static_cast<unsigned long long>(all.misordered), static_cast<unsigned long long>(all.lost));
  return (all.bad || all.misordered || all.lost) ? 1 : 0;
}
