/*
 * Applies the allocator tuning and raises the descriptor limit, once at start-up.
 */
#include "host/startup.h"

#include <malloc.h>
#include <sys/resource.h>

namespace tavisk {

void TuneMalloc() {
  ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

void RaiseFileLimit() {
  rlimit rl{};
  // Nothing changes when getrlimit fails or the soft limit already equals the hard one.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

}  // namespace tavisk
