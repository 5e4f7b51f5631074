// min_listener: the limit for start-up. Binds and listens on a Unix socket,
// prints "listening on PATH" on standard error, and waits for SIGTERM or
// SIGINT, then removes the socket and exits 0. Nothing else.
#include "bench/bench_util.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--socket") != 0) bench::Die("usage: min_listener --socket PATH");
  sigset_t stop;
  bench::BlockStopSignals(&stop);
  const int fd = bench::ListenUnix(argv[2]);
  std::fprintf(stderr, "min_listener: listening on %s\n", argv[2]);
  int sig;
  sigwait(&stop, &sig);
  ::unlink(argv[2]);
  ::close(fd);
  return 0;
}
