#include "memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace cv {
namespace {

TEST(Bytes, KeepTheirContentAcrossMoves) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{3} << 20}) {
    const std::string text(n, 'q');
    Bytes bytes(text);
    Bytes moved(std::move(bytes));
    EXPECT_EQ(moved, text) << n;
    EXPECT_EQ(bytes.size(), 0u) << n;
  }
}

TEST(Bytes, ReleasedChunkBuffersServeTheNextChunk) {
  const char* first = nullptr;
  {
    Bytes big = Bytes::with_capacity((4u << 20) + 1);
    big.set_size(big.capacity());
    big.data()[big.size() - 1] = 'x';  // touched, as a decoded chunk is
    first = big.data();
  }
  const Bytes next = Bytes::with_capacity(1u << 20);
  EXPECT_EQ(next.data(), first);
  EXPECT_EQ(next.size(), 0u);
}

// Resident bytes of this process.
std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// An install holds dozens of chunk buffers at once; all of them serve the next chunks rather than going back to
// the system, which would zero their pages again, until the install gives them back.
TEST(Bytes, AnInstallsReleasedBuffersAreAllKeptUntilItEnds) {
  constexpr int kBuffers = 24;  // a full ready store and the downloads beside it
  constexpr std::size_t kChunk = (4u << 20) + 1;
  std::set<const char*> first;
  {
    std::vector<Bytes> held;
    for (int i = 0; i < kBuffers; ++i) {
      held.push_back(Bytes::with_capacity(kChunk));
      std::memset(held.back().data(), 1, kChunk);  // decoded into, as a chunk is
      first.insert(held.back().data());
    }
  }
  std::vector<Bytes> again;
  std::set<const char*> second;
  for (int i = 0; i < kBuffers; ++i) second.insert(again.emplace_back(Bytes::with_capacity(kChunk)).data());
  EXPECT_EQ(first, second);

  again.clear();
  const std::uint64_t kept = resident_bytes();
  release_pooled_buffers();
  EXPECT_GE(kept - resident_bytes(), kBuffers * (4ull << 20)) << "the buffers go back when the install ends";
}

// Chunks of mixed sizes come and go: a large one that no released region fits must not be mapped beside all the
// small ones kept, or the pool would hold more than was ever in use.
TEST(Bytes, ThePoolNeverHoldsMoreThanWasInUseAtOnce) {
  release_pooled_buffers();
  std::mt19937 random(7);
  std::vector<Bytes> held;
  std::size_t most_in_use = 0, most_kept = 0;
  for (int step = 0; step < 400; ++step) {
    if (held.size() < 12 && random() % 3 != 0) {
      held.push_back(Bytes::with_capacity((std::size_t{1} << 20) + random() % (std::size_t{64} << 20)));
    } else if (!held.empty()) {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(random() % held.size()));
    }
    const PoolUse use = pool_use();
    most_in_use = std::max(most_in_use, use.in_use);
    most_kept = std::max(most_kept, use.kept);
    ASSERT_LE(use.in_use + use.kept, use.peak) << step;
    ASSERT_EQ(use.peak, most_in_use) << step;
  }
  EXPECT_GT(most_kept, 0u) << "released regions are kept for the next chunks";

  held.clear();
  release_pooled_buffers();
  EXPECT_EQ(pool_use().kept, 0u);
  EXPECT_EQ(pool_use().peak, 0u) << "the next install counts its own peak";
}

// A region larger than the address space is refused by the system: it was never in use, and the pool's figures
// stay those of what it holds.
TEST(Bytes, ARegionTheSystemRefusesIsNotCounted) {
  release_pooled_buffers();
  const Bytes held = Bytes::with_capacity(4u << 20);
  const PoolUse before = pool_use();
  EXPECT_THROW(Bytes::with_capacity(std::size_t{1} << 62), std::bad_alloc);
  const PoolUse after = pool_use();
  EXPECT_EQ(after.in_use, before.in_use);
  EXPECT_EQ(after.peak, before.peak);
}

}  // namespace
}  // namespace cv
