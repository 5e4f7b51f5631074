#include "common/memory.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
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
  UnmapIdleBlocks();
  ASSERT_EQ(MappedLargeBlocks(), 0);

  std::vector<LargeBlock> held;
  std::set<char*> addrs;
  for (int i = 0; i < kPooledBlocks + 2; ++i) {
    held.push_back(AcquireLargeBlock());
    ASSERT_TRUE(held.back());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(held.back().data()) % (2 * 1024 * 1024), 0u);
    EXPECT_TRUE(writable(held.back()));
    addrs.insert(held.back().data());
  }
  EXPECT_EQ(addrs.size(), held.size());
  EXPECT_EQ(MappedLargeBlocks(), kPooledBlocks);

  // Handing them back keeps the pooled ones mapped and arms the trim.
  held.clear();
  EXPECT_EQ(MappedLargeBlocks(), kPooledBlocks);
  EXPECT_GE(TrimPollTimeoutMs(), 0);

  LargeBlock again = AcquireLargeBlock();
  ASSERT_TRUE(again);
  EXPECT_EQ(addrs.count(again.data()), 1u);

  // A block in use survives the trim; a moved block is still the one block.
  LargeBlock moved = std::move(again);
  EXPECT_FALSE(again);
  UnmapIdleBlocks();
  EXPECT_EQ(MappedLargeBlocks(), 1);
  EXPECT_TRUE(writable(moved));
  moved.reset();
  EXPECT_FALSE(moved);
  UnmapIdleBlocks();
  EXPECT_EQ(MappedLargeBlocks(), 0);
}

}  // namespace
}  // namespace tavisk

namespace tavisk {
namespace {

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A trim armed from the disarmed state wakes the loop that trims (it may be
// asleep without a timeout while one long-lived connection makes the
// burst); releases while armed do not write again; small ones never arm.
TEST(TrimTest, ArmingWakesTheTrimmingLoop) {
  const int fd = TrimWakeFd();
  ASSERT_GE(fd, 0);
  // Settle: whatever earlier tests armed is trimmed and drained.
  while (TrimPollTimeoutMs() >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(TrimPollTimeoutMs(), 1)));
    TrimIfDue();
  }
  DrainTrimWakeFd();
  ASSERT_FALSE(readable(fd));

  NoteRelease(kLargeBufferBytes - 1);
  EXPECT_FALSE(readable(fd));
  EXPECT_EQ(TrimPollTimeoutMs(), -1);

  NoteRelease(kLargeBufferBytes);
  EXPECT_TRUE(readable(fd));
  EXPECT_GE(TrimPollTimeoutMs(), 0);
  DrainTrimWakeFd();
  NoteRelease(kLargeBufferBytes);  // already armed: no second wake
  EXPECT_FALSE(readable(fd));
}

}  // namespace
}  // namespace tavisk
