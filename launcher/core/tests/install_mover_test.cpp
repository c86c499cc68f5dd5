#include <gtest/gtest.h>

#include "install/mover.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr double kSlow = 20'000, kFast = 50e6;

TEST(ChooseMove, Table) {
  // An attempt on host 0 at 20 kB/s with 10 MiB to come, judged after 2 s.
  const AttemptView slow{.host = 0, .rest = 10 * kMiB, .bytes = 40'000, .elapsed = 2s, .moved_from = {}};
  const HostView busy{.room = false, .speed = kFast}, free_fast{.room = true, .speed = kFast};
  struct Case {
    const char* name;
    std::vector<AttemptView> attempts;
    std::vector<HostView> hosts;
    std::optional<std::pair<std::size_t, std::size_t>> move;  // attempt, host
  };
  const auto with = [](AttemptView a, auto change) {
    change(a);
    return a;
  };
  const Case cases[] = {
      {"slow rest to a free fast host", {slow}, {busy, free_fast}, std::pair{0, 1}},
      {"not judged before 2 s", {with(slow, [](auto& a) { a.elapsed = 1999ms; })}, {busy, free_fast}, std::nullopt},
      {"nearly done stays", {with(slow, [](auto& a) { a.rest = 30'000; })}, {busy, free_fast}, std::nullopt},
      {"a lone slow host", {slow}, {busy}, std::nullopt},
      {"hosts about as fast", {slow}, {busy, {.room = true, .speed = 2.5 * kSlow}}, std::nullopt},
      {"three times as fast", {slow}, {busy, {.room = true, .speed = 3.2 * kSlow}}, std::pair{0, 1}},
      {"the fast host has no room", {slow}, {busy, busy}, std::nullopt},
      {"the free host's speed is unknown", {slow}, {busy, {.room = true}}, std::nullopt},
      {"never back where it left at once",
       {with(slow, [](auto& a) { a.moved_from = 1; })},
       {busy, free_fast},
       std::nullopt},
      {"nothing received yet", {with(slow, [](auto& a) { a.bytes = 0; })}, {busy, free_fast}, std::nullopt},
      {"nothing left to come", {with(slow, [](auto& a) { a.rest = 0; })}, {busy, free_fast}, std::nullopt},
      {"the one that gains most",
       {with(slow, [](auto& a) { a.rest = kMiB; }), slow},
       {busy, free_fast},
       std::pair{1, 1}},
      {"the fastest free host",
       {slow},
       {busy, {.room = true, .speed = kFast / 2}, free_fast, {.room = false, .speed = 2 * kFast}},
       std::pair{0, 2}},
  };
  for (const Case& t : cases) {
    SCOPED_TRACE(t.name);
    const auto got = choose_move(t.attempts, t.hosts);
    ASSERT_EQ(got.has_value(), t.move.has_value());
    if (got) {
      EXPECT_EQ(std::pair(got->attempt, got->to), *t.move);
    }
  }
}

// The run's side of a move on virtual time: a download on a slow host, host 1 known fast and free.
class Moving : public ::testing::Test {
 protected:
  Moving() {
    for (auto& record : stats_) record.limit = 6;
    // Host 1 delivered a 4 MiB chunk in 0.1 s.
    auto done = mover_.track(1, 4 * kMiB);
    done->begin(1, 0, t0_, {});
    done->add(4 * kMiB);
    done->end(t0_ + 100ms);
    mover_.finish(*done, true);
  }

  // A 10 MiB download admitted to host 0 whose attempt sends 20 kB/s from t0.
  std::shared_ptr<Flight> slow_download() {
    auto flight = mover_.track(0, 10 * kMiB);
    stats_[0].in_flight += 1;
    flight->begin(0, 0, t0_, attempt_);
    return flight;
  }
  void rebalance(std::chrono::nanoseconds at, bool paused = false) {
    mover_.rebalance(stats_, hosts_, health_, t0_ + at, paused);
  }

  const net::TimePoint t0_ = std::chrono::steady_clock::now();
  const std::vector<std::string> hosts_{"slow", "fast"};
  HostStats stats_{2};
  net::HostHealth health_;
  Mover mover_{2};
  std::stop_source attempt_;
};

TEST_F(Moving, TheRestMovesOnceJudgedAndTheSlowHostGetsLess) {
  auto flight = slow_download();
  flight->add(30'000);
  rebalance(1500ms);
  EXPECT_FALSE(attempt_.stop_requested());
  flight->add(10'000);
  rebalance(2s);
  EXPECT_TRUE(attempt_.stop_requested());
  EXPECT_EQ(flight->slot(), 1u);
  EXPECT_EQ(stats_[0].in_flight.load(), 0u);
  EXPECT_EQ(stats_[1].in_flight.load(), 1u);
  EXPECT_EQ(stats_[0].limit.load(), 1u);
  EXPECT_EQ(stats_[0].errors.load() + stats_[1].errors.load(), 0u);
  EXPECT_FALSE(health_.is_cooled_down("slow"));
  EXPECT_EQ(flight->end(t0_ + 2s), 1u);
}

// The rest moved to host 1 goes slower still there: it is not handed straight back to host 0, though host 0 now
// has room.
TEST_F(Moving, NoPingPong) {
  auto flight = slow_download();
  flight->add(400'000);
  rebalance(20s);
  ASSERT_EQ(flight->end(t0_ + 20s), 1u);
  std::stop_source second;
  flight->begin(1, 400'000, t0_ + 20s, second);
  flight->add(40'000);
  for (auto at = 20s; at <= 30s; at += 1s) rebalance(at);
  EXPECT_FALSE(second.stop_requested());
  EXPECT_EQ(flight->slot(), 1u);
}

TEST_F(Moving, NoMoveWhilePausedNorForTheTimePaused) {
  auto flight = slow_download();
  flight->add(100'000);
  for (const auto at : {1s, 5s}) rebalance(at, true);
  // Measured afresh from the resume at 6 s on, and so judged from 8 s on.
  rebalance(6s);
  flight->add(40'000);
  rebalance(7999ms);
  EXPECT_FALSE(attempt_.stop_requested());
  rebalance(8s);
  EXPECT_TRUE(attempt_.stop_requested());
}

// A download that failed says nothing of its host's speed, nor does a short one, whose first burst may have come at
// once from a slow host; a download between attempts is not judged.
TEST_F(Moving, OnlyRunningAttemptsAndLongSuccessfulDownloadsCount) {
  Mover fresh(2);
  for (const auto& [size, succeeded] : {std::pair{kMiB, false}, std::pair{kMiB / 8, true}}) {
    auto done = fresh.track(1, size);
    done->begin(1, 0, t0_, {});
    done->add(size);
    done->end(t0_ + 1ms);
    fresh.finish(*done, succeeded);
  }
  auto flight = fresh.track(0, 10 * kMiB);
  flight->begin(0, 0, t0_, attempt_);
  flight->add(100'000);
  fresh.rebalance(stats_, hosts_, health_, t0_ + 5s, false);
  EXPECT_FALSE(attempt_.stop_requested());

  auto between = slow_download();
  between->end(t0_ + 1s);
  rebalance(5s);
  EXPECT_EQ(between->slot(), 0u);
}

}  // namespace
}  // namespace cv::install
