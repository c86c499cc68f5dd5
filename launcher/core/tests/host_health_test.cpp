/*
 * Drives the host table with a clock the tests move by hand, so a cool-down can be checked to the
 * second without sleeping. The log file is read back to see which calls report a host. Error
 * classification is tested apart from the table, since it depends on the error alone.
 */
#include "net/host_health.hpp"

#include <gtest/gtest.h>

#include "log.hpp"
#include "testkit.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  TimePoint now{};
  Now fn() {
    // The lambda reads the clock through its pointer at each call, so later changes to now reach
    // the table; the clock must outlive it and not move.
    return [this] { return now; };
  }
};

class HostHealthTest : public ::testing::Test {
 protected:
  void SetUp() override { log::init(dir_ / "launcher.log"); }
  int log_lines() {
    const std::string text = testkit::read_text(dir_ / "launcher.log");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  testkit::TempDir dir_;
  // Must stay declared before table_, whose initialiser calls it.
  FakeClock clock_;
  HostHealth table_{clock_.fn()};
};

TEST_F(HostHealthTest, CoolDownRestartsOnRepeatedFailureAndLogsOnce) {
  EXPECT_TRUE(table_.mark_unhealthy_for(" https://a/", 300s));
  EXPECT_EQ(log_lines(), 1);
  EXPECT_TRUE(testkit::read_text(dir_ / "launcher.log")
                  .ends_with("launcher: host  https://a/ unhealthy; skipping for 300 s\n"));
  clock_.now += 10s;
  // Without the space and slash this is still the same host, so nothing is logged, but the
  // deadline moves from 300 s to 310 s.
  EXPECT_FALSE(table_.mark_unhealthy_for("https://a", 300s));
  EXPECT_EQ(log_lines(), 1);
  clock_.now += 299s;  // 309 s after the first failure, 299 s after the second
  EXPECT_TRUE(table_.is_cooled_down("https://a//"));
  clock_.now += 1s;  // exactly at the deadline: no longer cooling, entry dropped
  EXPECT_FALSE(table_.is_cooled_down("https://a"));
  EXPECT_TRUE(table_.mark_unhealthy_for("https://a", 300s));
  EXPECT_EQ(log_lines(), 2);
  // Ends the cool-down just begun, well before its 300 s are up.
  table_.mark_healthy("https://a/");
  EXPECT_FALSE(table_.is_cooled_down("https://a"));
}

TEST_F(HostHealthTest, ActiveIndicesSkipCoolingHostsOrTakeAll) {
  const std::vector<std::string> hosts = {"a", "b", "c"};
  table_.mark_unhealthy_for("b", 300s);
  EXPECT_EQ(table_.active_indices(hosts), (std::vector<std::size_t>{0, 2}));
  // Starting at 1 the order is 1, 2, 0, and cooling "b" drops out.
  EXPECT_EQ(table_.active_indices_from(hosts, 1), (std::vector<std::size_t>{2, 0}));
  table_.mark_unhealthy_for("a", 300s);
  table_.mark_unhealthy_for("c", 300s);
  // With every host cooling, all are returned, so a caller still has something to try.
  EXPECT_EQ(table_.active_indices(hosts), (std::vector<std::size_t>{0, 1, 2}));
  // A start past the end wraps: 4 % 3 = 1.
  EXPECT_EQ(table_.active_indices_from(hosts, 4), (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_TRUE(table_.active_indices_from({}, 3).empty());
}

TEST(UnreachableHost, KindFirstThenText) {
  // A body kind leaves the decision to the text, while connect holds even under "status 502".
  const std::pair<Error, bool> cases[] = {
      {Error("HTTP status server error (503)", ErrorKind::status, 503).context("GET x"), false},
      {Error("Connection refused", ErrorKind::connect).context("GET x"), true},
      {Error("timed out", ErrorKind::timeout), true},
      // The outermost client error decides: a status error over a connect error is a refusal.
      {Error("refused", ErrorKind::connect).context("wrapped").context("status 502"), true},
      {Error("stall: no body data for 10 s").context("fetch channels.json"), true},
      {Error("Connection RESET by peer"), true},
      {Error("body read failed", ErrorKind::body).context("connection reset"), true},
      {Error("body read failed", ErrorKind::body), false},
      {Error("could not install"), true},
      {Error("hash-mismatch"), false},
  };
  for (const auto& [error, unreachable] : cases)
    EXPECT_EQ(is_host_unreachable_error(error), unreachable) << error.render();
}

}  // namespace
}  // namespace cv::net
