#include <gtest/gtest.h>

#include <filesystem>

#include "clock.hpp"
#include "install/held.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::uintmax_t size_of(const fs::path& path) { return fs::exists(path) ? fs::file_size(path) : 0; }

// A chunk that arrives whole within a second and a batch never touches the file, nor one whose first batch fills
// within a second at a pace that brings the rest within two more; any other reaches it once a batch has waited a
// second or is full, and whatever a stopped fetch holds is in the file when it is kept.
TEST(HeldBytes, BatchesReachTheFileOnceASecondOldOrFull) {
  testkit::TempDir dir;
  const auto clock = std::make_shared<testkit::ManualClock>();
  const Chunk chunk{Sha256Digest::of("c"), 20 << 20, 20 << 20};
  const auto file = held_file(dir.path(), chunk.h);
  std::string sent;
  const auto send = [&](HeldBytes& held, std::size_t n, char byte) {
    const std::string piece(n, byte);
    held.add(piece);
    sent += piece;
  };
  const struct {
    std::uint64_t z;
    std::chrono::milliseconds first_batch;  // how long its first 1 MiB takes
    bool written;
  } kFirstBatches[] = {
      {2 << 20, 999ms, false}, {3 << 20, 500ms, false}, {3 << 20, 1000ms, true}, {20 << 20, 500ms, true}};
  for (const auto& t : kFirstBatches) {
    SCOPED_TRACE(fmt::format("{} bytes, the first MiB in {} ms", t.z, t.first_batch.count()));
    HeldBytes held(dir.path(), Chunk{chunk.h, t.z, t.z}, clock);
    // Pieces that do not add up to the batch: the last one does not fit it.
    send(held, 1000, 'q');
    for (int i = 0; i < 15; ++i) send(held, 64 << 10, 'q');
    clock->advance(t.first_batch);
    send(held, 64 << 10, 'q');
    EXPECT_EQ(fs::exists(file), t.written);
    held.remove();
  }
  sent.clear();
  HeldBytes slow(dir.path(), chunk, clock);
  send(slow, 1000, 'a');
  clock->advance(1s);
  send(slow, 1000, 'b');
  EXPECT_EQ(size_of(file), 2000u);
  send(slow, kHeldBatch - 1, 'c');
  EXPECT_EQ(size_of(file), 2000u);
  send(slow, 1, 'd');
  EXPECT_EQ(size_of(file), 2000u + kHeldBatch);
  send(slow, 5000, 'e');
  EXPECT_EQ(slow.keep(), sent.size());
  EXPECT_TRUE(testkit::read_text(file) == sent);

  HeldBytes next(dir.path(), chunk, clock);
  EXPECT_EQ(next.found(), sent.size());
  std::string read;
  EXPECT_TRUE(next.read_back([&](std::string_view piece) { read += piece; }));
  EXPECT_TRUE(read == sent);
  send(next, 10, 'f');
  EXPECT_EQ(next.keep(), sent.size());
  next.clear();
  EXPECT_EQ(next.keep(), 0u);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
}  // namespace cv::install
