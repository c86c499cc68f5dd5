#include "memory.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace cv
