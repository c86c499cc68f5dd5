/*
 * Checks how a host's limit follows its measured rate: single steps with hand-worked figures, a
 * climb that feeds each result into the next step, then a whole tick over two hosts. Byte counts
 * are running totals, so a rate comes from the difference to the previous state.
 */
#include <gtest/gtest.h>

#include "install/tuner.hpp"

namespace cv::install {
namespace {

TEST(Tune, Steps) {
  struct Case {
    const char* name;
    TuneState previous;
    HostSample sample;
    std::uint64_t limit;
    double best;
  };
  // A step spans 2 s: going from 100 to 304 bytes is a rate of 102, short of the 105 needed to
  // beat a best of 100 by 5 %.
  const Case cases[] = {
      {"first tick raises whatever the rate", {}, {0, 0, 6, false}, 8, 0.0},
      {"rising rate raises", {100, 0, 40.0}, {200, 0, 8, false}, 10, 50.0},
      {"14 and more become 16", {0, 0, 1.0}, {100, 0, 14, false}, 16, 50.0},
      {"16 stays however fast", {0, 0, 1.0}, {1 << 30, 0, 16, false}, 16, double(1 << 29)},
      {"rate not 5 % better keeps the limit", {100, 0, 100.0}, {304, 0, 8, false}, 8, 102.0},
      {"new error halves", {0, 0, 9.0}, {100, 1, 6, false}, 3, 0.0},
      {"halving 5 gives 2", {0, 0, 9.0}, {0, 3, 5, false}, 2, 0.0},
      {"halving never below 1", {0, 0, 9.0}, {0, 1, 1, false}, 1, 0.0},
      {"cooling holds at 1", {0, 0, 9.0}, {100, 0, 6, true}, 1, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TuneResult r = tune_step(c.previous, c.sample);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.state.best, c.best);
    EXPECT_EQ(r.state.bytes, c.sample.bytes);
    EXPECT_EQ(r.state.errors, c.sample.errors);
  }
  // A steady climb: 6, 8, 10, 12, 14, 16, 16.
  TuneState state;
  std::uint64_t limit = 6;
  std::vector<std::uint64_t> limits;
  for (std::uint64_t tick = 1; tick <= 6; ++tick) {
    // The increments grow, 1000 then 2000 and so on, so the rates 500, 1000, 1500 keep beating the
    // best until 16 caps the limit.
    const TuneResult r = tune_step(state, {state.bytes + tick * 1000, 0, limit, false});
    limit = r.limit;
    state = r.state;
    limits.push_back(limit);
  }
  EXPECT_EQ(limits, (std::vector<std::uint64_t>{8, 10, 12, 14, 16, 16}));
}

TEST(Tune, TickWritesTheLimitsAndTheLogText) {
  net::HostHealth health;
  const std::vector<std::string> hosts = {"https://a:1", "https://b:2"};
  HostStats stats(2);
  stats[0].bytes = 3'145'728;
  std::vector<TuneState> states(2);
  health.mark_unhealthy_for(hosts[1], std::chrono::seconds(300));
  // 3145728 bytes over 2 s make 1.50 MB/s, a MB being 1048576 bytes. The text shows the limits
  // from before the tick.
  EXPECT_EQ(tune_tick(hosts, stats, states, health), " https://a:1 1.50 MB/s x6 https://b:2 0.00 MB/s x6");
  EXPECT_EQ(stats[0].limit.load(), 8u);
  EXPECT_EQ(stats[1].limit.load(), 1u);
}

}  // namespace
}  // namespace cv::install
