/*
 * Races several local HTTPS hosts for their channels.json and checks which index wins, when the
 * race ends and what becomes of the slower probes. The race runs on a thread of its own while the
 * test steers it, holding replies behind gates and moving a manual clock. Outcomes are read from
 * the returned host number and index, from the log and from the health record of each host. A test
 * must wait for a sign that the race has reached a point before it opens a gate or moves the
 * clock, or the order of events is left to chance.
 */
#include "race.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "clock.hpp"
#include "env.hpp"
#include "held_names.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"
#include "net/fetch.hpp"
#include "net/tls.hpp"
#include "ports.hpp"
#include "testkit.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::Gate;
using testkit::HttpsServer;
using testkit::Reply;

// Builds an index with one stable entry for the running platform. Only the created text differs
// between documents, so it alone decides a race. The doubled braces are literal ones for fmt.
std::string index_doc(const std::string& created) {
  return fmt::format(
      R"({{"channels":{{"stable":{{"{}":{{"version":"1","size":1,"created":"{}","manifest_sha256":"{}"}}}}}}}})",
      platform(), created, std::string(64, 'a'));
}

class Race : public ::testing::Test {
 protected:
  // std::launch::async matters: a deferred call would not begin until get(), and the tests act
  // while the race is running. hosts_ is set before the thread starts and must not change until
  // the race is over.
  std::future<std::optional<std::pair<std::size_t, ChannelIndex>>> start(std::vector<std::string> hosts,
                                                                         std::vector<std::size_t> candidates,
                                                                         std::stop_token stop = {}) {
    hosts_ = std::move(hosts);
    // Stands in for the launcher's background threads, so that a test can count and join the
    // drains. The race thread appends to drains_ without a lock, so read it only after the future
    // has given its result.
    RaceOptions options{.stop = stop, .clock = clock_, .background = [this](std::function<void()> job) {
                          drains_.emplace_back(std::move(job));
                        }};
    return std::async(std::launch::async, [this, candidates, options] {
      return race_channels_once(client_, hosts_, candidates, health_, options);
    });
  }
  // Makes every host a candidate and blocks until the race ends. It suits only hosts that answer
  // or fail without help from the test.
  std::optional<std::pair<std::size_t, ChannelIndex>> run(std::vector<std::string> hosts) {
    std::vector<std::size_t> all(hosts.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return start(std::move(hosts), all).get();
  }
  std::string failure_line(const std::string& base, std::string_view error) const {
    return fmt::format("launcher: {}/channels.json: {}", base, error);
  }

  testkit::ClearedSetting platform_{"PLATFORM"};
  testkit::LogCapture log_;
  net::HostHealth health_;
  // The race and its client share one clock, so no stall limit passes unless the test moves it: a slow,
  // loaded machine never turns an answering host into a silent one.
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  net::Client make_client() const { return *net::Client::make({.tls = *net::tls_config(), .clock = clock_}); }

  // Must come after clock_, which make_client reads. It is declared before drains_, so it outlives
  // the drains that may still be using it.
  net::Client client_ = make_client();
  std::vector<std::string> hosts_;
  std::vector<std::jthread> drains_;  // joined after the servers below have gone and opened their gates
  HttpsServer a_, b_, c_;
};

TEST_F(Race, NewestCreatedWinsWhicheverAnswersFirstAndTiesGoToTheLowerHost) {
  struct Case {
    std::string first, second;  // the documents of host 0 (answering last) and host 1 (answering first)
    std::size_t winner;
  };
  const std::string empty_key = R"({"channels":{"stable":{}}})";
  // The created texts are compared as plain strings and not as dates: "2026-02-01" beats
  // "2026-01-31T23:59" at the month's last digit. An index with no entry for this platform loses
  // even to "0", and two such indexes tie, which goes to host 0.
  const Case cases[] = {
      {index_doc("2026-02-01"), index_doc("2026-01-31T23:59"), 0},
      {index_doc("2026-01-31"), index_doc("2026-02-01"), 1},
      {index_doc("2026-01-31"), index_doc("2026-01-31"), 0},
      {index_doc("2026-01-31"), index_doc("2026-01-31Z"), 1},  // a text is smaller than its extensions
      {empty_key, index_doc("0"), 1},
      {empty_key, empty_key, 0},
  };
  for (const Case& c : cases) {
    client_ = make_client();  // no pooled connection to an earlier case's port
    HttpsServer host0, host1;
    auto gate = std::make_shared<Gate>();
    host0.push({.body = c.first, .hold = gate});
    host1.push({.body = c.second});
    auto race = start({host0.url(""), host1.url("")}, {0, 1});
    // Both hosts must have been asked before host 0 may answer, so that host 1 has its head start.
    // The clock stands still, so the grace cannot run out in between.
    ASSERT_TRUE(gate->wait_reached());
    ASSERT_TRUE(eventually([&] { return !host1.requests().empty(); }));
    gate->open();
    auto win = race.get();
    ASSERT_TRUE(win) << c.first << " " << c.second;
    EXPECT_EQ(win->first, c.winner) << c.first << " " << c.second;
    EXPECT_EQ(win->second, *ChannelIndex::parse(c.winner == 0 ? c.first : c.second));
  }
  // Both hosts answered, so there is no probe left to drain, and losing is not logged as a
  // failure.
  EXPECT_TRUE(drains_.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Race, EndsTheGraceAfterTheFirstAnswerAndLeavesASilentHostToTheDrain) {
  a_.push({.body = index_doc("2026-01-01")});
  b_.push({.body = index_doc("2026-09-09"), .hold = std::make_shared<Gate>()});  // never opened
  // Marking the host beforehand gives the test something to watch: a taken answer clears the mark.
  // Moving the clock before that moment could fall ahead of the start of the grace.
  health_.mark_unhealthy_for(a_.url(""), 300s);
  auto race = start({a_.url(""), b_.url("")}, {0, 1});
  // The answer of host 0 has been taken once its host is healthy again.
  ASSERT_TRUE(eventually([&] { return !health_.is_cooled_down(a_.url("")); }));
  // One millisecond short of the grace the race must still be open, and the next millisecond ends
  // it. The 20 ms wait is real time, in which a race that ends too early would show itself.
  clock_->advance(kRaceGrace - 1ms);
  EXPECT_EQ(race.wait_for(20ms), std::future_status::timeout);
  clock_->advance(1ms);
  auto win = race.get();
  ASSERT_TRUE(win);
  // Host 1 holds the newer index, but an answer that has not arrived by the end of the grace does
  // not count.
  EXPECT_EQ(win->first, 0u);

  ASSERT_EQ(drains_.size(), 1u);
  // The drain goes on with the silent probe until its stall limit passes. Only after the join are
  // the log line and the cool-down sure to be there.
  clock_->advance(net::kAnswerStall);
  drains_[0].join();
  const std::string url = b_.url("/channels.json");
  EXPECT_TRUE(log_.contains(failure_line(b_.url(""), fmt::format("get {}: stall", url))));
  EXPECT_TRUE(health_.is_cooled_down(b_.url("")));
}

// A probe waits on the look-up of its host's name well past the connect time-out, and nothing is held against the
// host meanwhile; a look-up that hangs ends the probe at the look-up's own limit, with a failure that names it.
TEST_F(Race, AProbeWaitsOnTheLookUpOfItsHostsNameUpToTheLookUpsOwnLimit) {
  const struct {
    const char* name;
    std::chrono::seconds answered_after;  // kLookupLimit: never
    bool won;
  } kCases[] = {
      {"answered after 10 s", 10s, true},
      {"answered just before the limit", net::kLookupLimit - 1s, true},
      {"never answered", net::kLookupLimit, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto names = testkit::HeldNames::make();
    client_ = *net::Client::make({.tls = *net::tls_config(),
                                  .clock = clock_,
                                  .resolver = net::Resolver(testkit::HeldNames::lookup(names), clock_)});
    a_.push({.body = index_doc("2026-02-01")});
    const std::string base = fmt::format("https://build.moltrix.test:{}", a_.port());
    auto race = start({base}, {0});
    // The look-up has to be under way before the clock moves, or the time would not count against
    // its limit.
    ASSERT_TRUE(names->asked(1));
    clock_->advance(c.answered_after);
    if (c.won) {
      EXPECT_EQ(race.wait_for(20ms), std::future_status::timeout);
      names->answer(std::vector<std::string>{"127.0.0.1"});
    }
    const auto won = race.get();
    EXPECT_EQ(won.has_value(), c.won);
    if (!c.won) {
      EXPECT_TRUE(log_.contains(failure_line(
          base, fmt::format("get {}/channels.json: error sending request for url ({}/channels.json): Resolving "
                            "build.moltrix.test timed out after 30 s",
                            base, base))))
          << testing::PrintToString(log_.lines());
      names->release(fail("none"));
    }
    // Holds in all three cases: a look-up that timed out does not cool the host down, unlike a
    // refused connection.
    EXPECT_FALSE(health_.is_cooled_down(base));
    EXPECT_EQ(names->asked(), 1);
  }
}

TEST_F(Race, FailuresNeitherArmTheGraceNorEndTheRace) {
  const std::string refused = testkit::refused_base();
  auto gate = std::make_shared<Gate>();
  b_.push({.body = index_doc("2026-01-01"), .hold = gate});
  auto race = start({refused, b_.url("")}, {0, 1});
  ASSERT_TRUE(eventually([&] { return health_.is_cooled_down(refused); }));
  // If the refused host had armed the grace, the race would end here with no winner. It has to go
  // on waiting for host 1, whose reply is still held.
  clock_->advance(kRaceGrace * 5);
  ASSERT_TRUE(gate->wait_reached());
  gate->open();
  auto win = race.get();
  ASSERT_TRUE(win);
  EXPECT_EQ(win->first, 1u);
}

TEST_F(Race, AllFailingIsNoneWithEachFailureLoggedAndUnreachableHostsCooled) {
  const std::string refused = testkit::refused_base();
  b_.push({.status = 404});
  // The entry's size is -1, which an unsigned field rejects, so this host answers with status 200
  // and still fails in parsing.
  c_.push({.body = R"({"channels":{"stable":{"p":["1",-1,"c","h"]}}})"});
  EXPECT_FALSE(run({refused, b_.url(""), c_.url("")}));
  const auto lines = log_.lines();
  const auto has = [&](const std::string& prefix) {
    // Only the beginning is compared, because the end of a connection error depends on the system.
    return std::ranges::any_of(lines, [&](const std::string& line) { return line.starts_with(prefix); });
  };
  EXPECT_TRUE(has(failure_line(refused, fmt::format("get {}/channels.json: error sending request", refused))));
  EXPECT_TRUE(has(failure_line(b_.url(""), "http-404")));
  EXPECT_TRUE(has(failure_line(c_.url(""), "parse channels.json: invalid value: integer `-1`, expected u64")));
  EXPECT_TRUE(health_.is_cooled_down(refused));
  // A host that answered, even with a 404 or a broken document, was reachable and so is not cooled
  // down.
  EXPECT_FALSE(health_.is_cooled_down(b_.url("")));
  EXPECT_FALSE(health_.is_cooled_down(c_.url("")));
  EXPECT_TRUE(drains_.empty());
}

TEST_F(Race, OnlyCandidatesAreAskedAndNoneIsNoRace) {
  a_.push({.body = index_doc("2026-01-01")});
  b_.push({.body = index_doc("2026-01-01")});
  auto win = start({a_.url(""), b_.url("")}, {1}).get();
  ASSERT_TRUE(win);
  // The winner is numbered by its place in hosts and not in candidates: the only candidate stands
  // first in its list but is still host 1.
  EXPECT_EQ(win->first, 1u);
  EXPECT_TRUE(a_.requests().empty());
  EXPECT_FALSE(start({a_.url("")}, {}).get());
  EXPECT_TRUE(a_.requests().empty());
}

TEST_F(Race, StopDropsTheRaceAndItsProbes) {
  auto gate = std::make_shared<Gate>();
  a_.push({.body = index_doc("2026-01-01"), .hold = gate});
  std::stop_source stop;
  auto race = start({a_.url("")}, {0}, stop.get_token());
  // The gate is never opened and the clock never moved, so once the request is in flight only the
  // stop can end this race.
  ASSERT_TRUE(gate->wait_reached());
  stop.request_stop();
  EXPECT_FALSE(race.get());
  // Stopped probes are dropped and not handed to a drain, and they log no failure.
  EXPECT_TRUE(drains_.empty());
  EXPECT_FALSE(log_.contains("channels.json"));
}

}  // namespace
}  // namespace cv
