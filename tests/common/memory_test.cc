#include "common/memory.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace tavisk {
namespace {

bool writable(const LargeBlock& b) {
  char* p = b.data();
  std::memset(p, 'x', 4096);
  std::memset(p + kLargeBlockBytes - 4096, 'y', 4096);
  return p[0] == 'x' && p[kLargeBlockBytes - 1] == 'y';
}

// The pool keeps at most kPooledBlocks blocks, hands a kept one out again,
// makes blocks of their own beyond those, and gives up the idle ones (and
// only those) when trimmed.
TEST(LargeBlockTest, PoolReusesAndTrimsIdleBlocks) {
  MemoryPolicy memory;
  ASSERT_EQ(memory.MappedLargeBlocks(), 0);
  ASSERT_FALSE(memory.NextTrim());

  std::vector<LargeBlock> held;
  std::set<char*> addrs;
  for (int i = 0; i < kPooledBlocks + 2; ++i) {
    held.push_back(memory.AcquireLargeBlock());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held.back().data()) % (2 * 1024 * 1024), 0u);
    EXPECT_TRUE(writable(held.back()));
    addrs.insert(held.back().data());
  }
  EXPECT_EQ(addrs.size(), held.size());
  EXPECT_EQ(memory.MappedLargeBlocks(), kPooledBlocks);
  // Taking blocks arms nothing.
  EXPECT_FALSE(memory.NextTrim());

  // Handing them back keeps the pooled ones mapped and arms the block trim.
  held.clear();
  EXPECT_EQ(memory.MappedLargeBlocks(), kPooledBlocks);
  ASSERT_TRUE(memory.NextTrim());
  EXPECT_LE(*memory.NextTrim(), Clock::now() + kBlockQuiet);

  LargeBlock again = memory.AcquireLargeBlock();
  ASSERT_TRUE(again);
  EXPECT_EQ(addrs.count(again.data()), 1u);

  // A block in use survives the trim; a moved block is still the one block.
  LargeBlock moved = std::move(again);
  EXPECT_FALSE(again);
  memory.UnmapIdleBlocks();
  EXPECT_EQ(memory.MappedLargeBlocks(), 1);
  EXPECT_TRUE(writable(moved));
  moved.reset();
  EXPECT_FALSE(moved);
  memory.UnmapIdleBlocks();
  EXPECT_EQ(memory.MappedLargeBlocks(), 0);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A trim armed from the disarmed state wakes the loop that trims (it may be
// asleep without a timeout while one long-lived connection makes the
// burst); releases while armed do not write again; small ones never arm.
// Each policy keeps its own state: what one notes arms no other.
TEST(TrimTest, ArmingWakesTheTrimmingLoop) {
  MemoryPolicy memory;
  MemoryPolicy other;
  const int fd = memory.WakeFd();
  ASSERT_GE(fd, 0);
  ASSERT_FALSE(readable(fd));

  memory.NoteRelease(kLargeBufferBytes - 1);
  EXPECT_FALSE(readable(fd));
  EXPECT_FALSE(memory.NextTrim());

  const auto before = Clock::now();
  memory.NoteRelease(kLargeBufferBytes);
  EXPECT_TRUE(readable(fd));
  ASSERT_TRUE(memory.NextTrim());
  EXPECT_GE(*memory.NextTrim(), before + kTrimQuiet);
  EXPECT_LE(*memory.NextTrim(), Clock::now() + kTrimQuiet);
  memory.DrainWakeFd();
  memory.NoteRelease(kLargeBufferBytes);  // already armed: no second wake
  EXPECT_FALSE(readable(fd));

  EXPECT_FALSE(other.NextTrim());
  EXPECT_FALSE(readable(other.WakeFd()));
}

// The resident pages of the calling thread's stack below `below`.
int residentStackPagesBelow(uintptr_t below) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return -1;
  void* addr = nullptr;
  size_t size = 0;
  const int rc = ::pthread_attr_getstack(&attr, &addr, &size);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return -1;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t low = (reinterpret_cast<uintptr_t>(addr) + page - 1) & ~(page - 1);
  const uintptr_t high = below & ~(page - 1);
  std::vector<unsigned char> in((high - low) / page);
  if (::mincore(reinterpret_cast<void*>(low), high - low, in.data()) != 0) return -1;
  int n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// Touches `bytes` of stack below the caller.
[[gnu::noinline]] void touchStack(size_t bytes) {
  std::vector<char> unused;  // keeps the frame from being folded away
  volatile char buf[64 * 1024];
  for (size_t i = 0; i < bytes && i < sizeof buf; i += 512) buf[i] = static_cast<char>(i);
  buf[0] = 0;
}

// The pages a deeper call touched go back; the caller's own frame, its
// locals and its callers are left as they were, and the stack works on.
TEST(StackPagesTest, ReleasesOnlyBelowTheCaller) {
  std::thread t([] {
    StackPages stack;
    char mine[3000];
    std::memset(mine, 'k', sizeof mine);
    const auto here = reinterpret_cast<uintptr_t>(&mine[0]) - 4096;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      touchStack(48 * 1024);
      const int before = residentStackPagesBelow(here);
      stack.ReleaseBelowCaller();
      const int after = residentStackPagesBelow(here);
      EXPECT_GE(before, 8);
      EXPECT_GE(after, 0);
      EXPECT_LE(after, 1);
    }
    EXPECT_EQ(std::string(mine, sizeof mine), std::string(sizeof mine, 'k'));
  });
  t.join();
}

}  // namespace
}  // namespace tavisk
