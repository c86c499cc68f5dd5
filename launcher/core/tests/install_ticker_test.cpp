#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "install/ticker.hpp"
#include "log_capture.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

TEST(Ticker, SpeedAverage) {
  EXPECT_EQ(smoothed_speed(0.0, 1'000'000.0), 1'000'000.0);
  EXPECT_EQ(smoothed_speed(1'000'000.0, 2'000'000.0), 1'250'000.0);
  EXPECT_EQ(speed_to_u64(12.9), 12u);
  EXPECT_EQ(speed_to_u64(-1.0), 0u);
  EXPECT_EQ(speed_to_u64(std::nan("")), 0u);
  EXPECT_EQ(speed_to_u64(1e30), std::numeric_limits<std::uint64_t>::max());
}

// While nothing arrives there is no speed, and so no time left to promise; when bytes come again the speed starts
// afresh from them rather than from what decayed.
TEST(Ticker, NoSpeedOnceNothingArrivesForTwoSeconds) {
  using namespace std::chrono_literals;
  auto at = std::chrono::steady_clock::now();
  std::uint64_t done = 5'000;  // kept by an earlier run: no speed
  SpeedEstimate speed(done, at);
  const auto tick = [&](std::uint64_t bytes) {
    at += 150ms;
    done += bytes;
    speed.sample(done, at);
    return speed.speed();
  };
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(tick(150'000), 1e6, 1.0);
  for (int i = 0; i < 13; ++i) EXPECT_GT(tick(0), 0.0) << i;  // 1.95 s
  EXPECT_EQ(tick(0), 0.0);
  EXPECT_EQ(tick(0), 0.0);
  EXPECT_NEAR(tick(300'000), 2e6, 1.0);
  EXPECT_NEAR(tick(150'000), 0.25 * 1e6 + 0.75 * 2e6, 1.0);
}

struct Reports {
  std::mutex mutex;
  std::vector<Progress> seen;
  ProgressCallback callback() {
    return [this](const Progress& p) {
      std::lock_guard lock(mutex);
      seen.push_back(p);
    };
  }
};

TEST(Ticker, ReportsAtOnceAndOnceMoreWhenStopped) {
  auto control = std::make_shared<Control>();
  std::atomic<std::uint64_t> bytes{120}, files{1};
  Reports reports;
  {
    files = 2;
    Ticker ticker(control, "download", 100, 3, bytes, files, reports.callback());
    ticker.stop();  // without waiting out the period
  }
  ASSERT_FALSE(reports.seen.empty());
  EXPECT_EQ(reports.seen.back(), (Progress{"download", 100, 100, 0, 2, 3, false}));
}

TEST(Ticker, PausedTaskShowsNoSpeed) {
  auto control = std::make_shared<Control>();
  control->pause();
  std::atomic<std::uint64_t> bytes{0}, files{0};
  Reports reports;
  Ticker ticker(control, "apply", 1000, 1, bytes, files, reports.callback());
  bytes = 500;
  ticker.stop();
  for (const Progress& p : reports.seen) {
    EXPECT_TRUE(p.paused);
    EXPECT_EQ(p.speed_bps, 0u);
  }
}

}  // namespace
}  // namespace cv::install
