#include "memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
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

}  // namespace
}  // namespace cv
