#include <gtest/gtest.h>
#include <sys/mount.h>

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
// within a second at a pace that brings the rest within five more; any other reaches it once a batch has waited a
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

// A chunk judged to arrive quickly is followed in memory, batch by batch: the first batch that comes slowly (a host
// that sends the first megabytes of each answer at full speed, then crawls) writes all that arrived, from its first
// byte on. A stopped fetch keeps what it followed; past its room nothing is kept, as before.
TEST(HeldBytes, AQuickChunkThatTurnsSlowKeepsAllItReceived) {
  testkit::TempDir dir;
  const auto clock = std::make_shared<testkit::ManualClock>();
  const Chunk chunk{Sha256Digest::of("burst"), 14 << 20, 14 << 20};
  const auto file = held_file(dir.path(), chunk.h);
  const std::size_t piece = 16 << 10;
  const struct {
    std::string name;
    std::size_t fast;  // bytes at 1 GB/s
    bool then_stop;    // the fetch stops there instead of going on at 100 KB/s
    std::size_t kept;  // what the file holds in the end
  } kCases[] = {
      {"2 MiB fast, then slow", 2 << 20, false, (2 << 20) + 100 * piece},
      {"fast up to its room, then slow", kQuickHeld, false, 0},
      {"2 MiB fast, then stopped", 2 << 20, true, 2 << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string sent;
    {
      HeldBytes held(dir.path(), chunk, clock);
      const auto send = [&](char byte) {
        const std::string bytes(piece, byte);
        held.add(bytes);
        sent += bytes;
      };
      while (sent.size() < c.fast) {
        send('f');
        clock->advance(16us);
      }
      EXPECT_FALSE(fs::exists(file));
      if (c.then_stop) {
        EXPECT_EQ(held.keep(), c.kept);
      } else {
        for (int i = 0; i < 100; ++i) {
          clock->advance(160ms);
          send('s');
        }
        EXPECT_EQ(held.keep(), c.kept);
      }
    }
    EXPECT_EQ(size_of(file), c.kept);
    if (c.kept > 0) {
      EXPECT_TRUE(testkit::read_text(file) == sent.substr(0, c.kept));
    }
    fs::remove(file);
  }
}

// A chunk that is in and waits in memory: its held file is completed when it has one, and a quick chunk leaves none.
TEST(HeldBytes, AWholeChunkWaitingInMemoryIsKeptWhenItWasHeld) {
  testkit::TempDir dir;
  const auto clock = std::make_shared<testkit::ManualClock>();
  const Chunk chunk{Sha256Digest::of("whole"), 3 << 20, 3 << 20};
  const auto file = held_file(dir.path(), chunk.h);
  for (const std::chrono::milliseconds pace : {1ms, 1000ms}) {
    SCOPED_TRACE(fmt::format("a MiB in {} ms", pace.count()));
    HeldBytes held(dir.path(), chunk, clock);
    const std::string mib(1 << 20, 'w');
    for (int i = 0; i < 3; ++i) {
      held.add(mib);
      clock->advance(pace);
    }
    held.keep_whole();
    EXPECT_EQ(size_of(file), pace == 1s ? chunk.z : 0u);
    fs::remove(file);
  }
}

// A second link at the held file's name makes the file someone else's too: it is neither read nor written, and
// the name gets a file of our own.
TEST(HeldBytes, AFileLinkedElsewhereIsNeverWritten) {
  testkit::TempDir dir;
  const auto clock = std::make_shared<testkit::ManualClock>();
  const Chunk chunk{Sha256Digest::of("linked"), 3 << 20, 3 << 20};
  const auto file = held_file(dir.path(), chunk.h);
  const auto outside = dir / "outside";
  testkit::write_text(outside, "someone's");
  fs::create_hard_link(outside, file);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(usable_held(st, chunk.z), 0u);
  HeldBytes held(dir.path(), chunk, clock);
  EXPECT_EQ(held.found(), 0u);
  held.add(std::string(1000, 'h'));
  clock->advance(1s);
  held.add(std::string(1000, 'h'));
  EXPECT_EQ(held.keep(), 2000u);
  EXPECT_EQ(testkit::read_text(outside), "someone's");
  EXPECT_EQ(fs::hard_link_count(file), 1u);
  EXPECT_TRUE(testkit::read_text(file) == std::string(2000, 'h'));
}

// A disk that fills up keeps what the held file holds: the fetch goes on keeping nothing more.
TEST(HeldBytes, AFullDiskKeepsWhatIsWritten) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  testkit::TempDir dir;
  if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "no tmpfs here";
  const auto clock = std::make_shared<testkit::ManualClock>();
  const Chunk chunk{Sha256Digest::of("full"), 8 << 20, 8 << 20};
  const auto file = held_file(dir.path(), chunk.h);
  std::uint64_t kept = 0;
  {
    HeldBytes held(dir.path(), chunk, clock);
    held.add(std::string(100'000, 'a'));
    clock->advance(1s);
    held.add(std::string(100'000, 'a'));
    for (int i = 0; i < 8; ++i) held.add(std::string(kHeldBatch / 2, 'b'));
    kept = held.keep();
    clock->advance(1s);
  }
  EXPECT_GE(kept, 200'000u);
  EXPECT_LT(kept, 1u << 20);
  EXPECT_GE(size_of(file), kept);
  EXPECT_TRUE(testkit::read_text(file).starts_with(std::string(200'000, 'a')));
  ::umount2(dir.path().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace cv::install
