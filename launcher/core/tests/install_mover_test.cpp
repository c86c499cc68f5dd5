#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "install/mover.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr double kSlow = 20'000, kFast = 50e6;
const net::TimePoint kMovedAt = net::TimePoint{} + 100s;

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
      {"not back where it left on what made it leave",
       {with(slow, [](auto& a) { a.moved_from = 1, a.moved_at = kMovedAt; })},
       {busy, {.room = true, .speed = kFast, .measured = kMovedAt}},
       std::nullopt},
      {"back where it left on a later measure",
       {with(slow, [](auto& a) { a.moved_from = 1, a.moved_at = kMovedAt; })},
       {busy, {.room = true, .speed = kFast, .measured = kMovedAt + 1ms}},
       std::pair{0, 1}},
      {"on to a third host",
       {with(slow, [](auto& a) { a.moved_from = 1, a.moved_at = kMovedAt; })},
       {busy, {.room = true, .speed = kFast, .measured = kMovedAt}, {.room = true, .speed = kFast / 2}},
       std::pair{0, 2}},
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
  Moving() { learn_host_1_fast(mover_); }

  // Host 1 delivered a 4 MiB chunk in 0.1 s.
  void learn_host_1_fast(Mover& mover) const {
    auto done = mover.track(1, 4 * kMiB);
    done->begin(1, 0, t0_, {});
    done->add(4 * kMiB);
    done->end(t0_ + 100ms);
    mover.finish(*done, true);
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

// The worker ends the attempt, and begins the chunk's next one on the fast host in every second round, while the
// run judges the attempt and moves its rest: the move acts on the attempt judged, before it ended, or on none;
// never on one that has ended, nor on the next.
TEST_F(Moving, AMoveActsOnlyOnTheAttemptItJudged) {
  constexpr int kRounds = 4000;
  struct Round {
    std::shared_ptr<Flight> flight;
    std::stop_source next;
    std::optional<std::size_t> moved_to;
  } round;
  // A round is ready when the run has set it up, starts once the worker waits for it too (both threads then
  // running), and is over for the worker when `done` says so.
  std::atomic<int> ready{-1}, waiting{-1}, start{-1}, done{-1};
  const auto wait_for = [](const std::atomic<int>& flag, int r, const std::stop_token& stop = {}) {
    while (flag.load() < r && !stop.stop_requested()) std::this_thread::yield();
  };
  const auto keep_busy = [](std::chrono::nanoseconds span) {
    for (const auto until = std::chrono::steady_clock::now() + span; std::chrono::steady_clock::now() < until;) {
    }
  };
  std::jthread worker([&](std::stop_token stop) {
    for (int r = 0; r < kRounds && !stop.stop_requested(); ++r) {
      wait_for(ready, r, stop);
      waiting = r;
      wait_for(start, r, stop);
      keep_busy(r % 30 * 100ns);
      round.moved_to = round.flight->end(t0_ + 2s);
      if (r % 2 == 1) round.flight->begin(1, 40'000, t0_ + 2s, round.next);
      done = r;
    }
  });
  for (int r = 0; r < kRounds && !HasFailure(); ++r) {
    HostStats stats(2);
    Mover mover(2);
    learn_host_1_fast(mover);
    round = {mover.track(0, 10 * kMiB), {}, {}};
    stats[0].in_flight = 1;
    std::stop_source judged;
    round.flight->begin(0, 0, t0_, judged);
    round.flight->add(40'000);
    ready = r;
    wait_for(waiting, r);
    start = r;
    // Each side sets out a different while after the other in each round, so that the worker's end falls before,
    // during and after the run's look at the attempt.
    keep_busy(r % 50 * 100ns);
    mover.rebalance(stats, hosts_, health_, t0_ + 2s, false);
    wait_for(done, r);

    SCOPED_TRACE(r);
    const std::optional<std::size_t> moved_to = round.moved_to;
    EXPECT_FALSE(round.next.stop_requested());
    EXPECT_EQ(stats[1].limit.load(), 6u);
    EXPECT_EQ(judged.stop_requested(), moved_to.has_value());
    EXPECT_EQ(round.flight->slot(), moved_to.value_or(0));
    EXPECT_EQ(stats[0].in_flight.load(), moved_to ? 0u : 1u);
    EXPECT_EQ(stats[1].in_flight.load(), moved_to ? 1u : 0u);
    EXPECT_EQ(stats[0].limit.load(), moved_to ? 1u : 6u);
  }
}

// A host measured fast a minute ago and slow just now is slow: a chunk crawling elsewhere is not sent there.
TEST_F(Moving, AFastMeasureGivesWayToFreshSlowOnes) {
  // Host 1 sends 10 kB/s from 58 s on, host 0 30 kB/s from 60 s on.
  auto crawling = mover_.track(1, 10 * kMiB);
  stats_[1].in_flight += 1;
  crawling->begin(1, 0, t0_ + 58s, {});
  auto flight = mover_.track(0, 10 * kMiB);
  stats_[0].in_flight += 1;
  flight->begin(0, 0, t0_ + 60s, attempt_);
  crawling->add(20'000);
  rebalance(60s);
  crawling->add(20'000);
  flight->add(60'000);
  rebalance(62s);
  EXPECT_FALSE(attempt_.stop_requested());
  EXPECT_EQ(flight->slot(), 0u);
}

// Downloads on virtual time, as the run drives them: bytes arrive at the rate a host gives each answer, a finished
// download ends, the run rebalances, and a moved rest ends its attempt and asks its new host.
class Simulated {
 public:
  struct Answer {
    std::size_t download = 0, host = 0;
    std::chrono::nanoseconds age{0};  // since it was asked for
    std::uint64_t sent = 0;
  };
  // Bytes per second that an answer gets at `at` into the run.
  using Rate = std::function<double(const Answer&, std::chrono::nanoseconds at)>;
  struct Download {
    std::shared_ptr<Flight> flight;
    std::uint64_t size = 0;
    double held = 0.0;
    Answer answer;
    std::stop_source stop;
    std::vector<std::size_t> hosts;  // asked, in turn
    std::optional<std::chrono::nanoseconds> done;
  };

  Simulated(std::size_t hosts, Rate rate) : rate_(std::move(rate)), stats_(hosts), mover_(hosts) {
    for (std::size_t h = 0; h < hosts; ++h) names_.push_back(fmt::format("host{}", h));
  }

  void start(std::size_t host, std::uint64_t size) {
    Download& d = downloads_.emplace_back();
    d.size = size;
    d.answer.download = downloads_.size() - 1;
    d.flight = mover_.track(host, size);
    stats_[host].in_flight += 1;
    ask(d, host);
  }

  void run_until(std::chrono::nanoseconds end) {
    constexpr auto kStep = 100ms;
    while (at_ < end) {
      for (Download& d : downloads_) {
        if (d.done) continue;
        const double rate = rate_(d.answer, at_);
        const auto before = static_cast<std::uint64_t>(d.held);
        d.held = std::min(static_cast<double>(d.size), d.held + rate * std::chrono::duration<double>(kStep).count());
        const auto now = static_cast<std::uint64_t>(d.held);
        d.flight->add(now - before);
        d.answer.sent += now - before;
        d.answer.age += kStep;
      }
      at_ += kStep;
      for (Download& d : downloads_)
        if (!d.done && static_cast<std::uint64_t>(d.held) == d.size) {
          d.flight->end(t0_ + at_);
          stats_[d.flight->slot()].in_flight -= 1;
          mover_.finish(*d.flight, true);
          d.done = at_;
        }
      mover_.rebalance(stats_, names_, health_, t0_ + at_, false);
      for (Download& d : downloads_)
        if (!d.done && d.stop.stop_requested()) ask(d, d.flight->end(t0_ + at_).value());
    }
  }

  const Download& download(std::size_t i) const { return downloads_.at(i); }

 private:
  void ask(Download& d, std::size_t host) {
    d.answer = {d.answer.download, host, 0ns, 0};
    d.stop = {};
    d.hosts.push_back(host);
    d.flight->begin(host, static_cast<std::uint64_t>(d.held), t0_ + at_, d.stop);
  }

  const net::TimePoint t0_ = std::chrono::steady_clock::now();
  std::chrono::nanoseconds at_{0};
  Rate rate_;
  std::vector<std::string> names_;
  HostStats stats_;
  net::HostHealth health_;
  Mover mover_;
  std::deque<Download> downloads_;
};

using Hosts = std::vector<std::size_t>;

// A host that sends the first 2 MiB of each answer at once and the rest at 20 kB/s beside one that sends 100 kB/s:
// the burst does not make the first look fast, its chunks move to the second within seconds, and none of the
// second's goes to it. The whole takes what the second host alone would take.
TEST(MovingOnVirtualTime, ABurstAtEachAnswersStartDrawsNoWork) {
  Simulated run(2, [](const Simulated::Answer& a, auto) {
    if (a.host == 0) return 100e3;
    return a.sent < 2 * kMiB ? 4e6 : 20e3;
  });
  for (const std::size_t host : {1, 0, 1, 0}) run.start(host, 14 * kMiB);
  run.run_until(150s);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run.download(i).done);
    EXPECT_EQ(run.download(i).hosts, (i % 2 == 0 ? Hosts{1, 0} : Hosts{0}));
  }
}

// Host 1, fast at first, takes over a chunk from a connection of host 0 that crawls, and then turns slow itself,
// while host 0 delivers fast again: the chunk goes back to host 0 once host 0 has room, and stays there.
TEST(MovingOnVirtualTime, ARestGoesBackWhenTheHostItLeftIsMeasuredMuchFasterSince) {
  Simulated run(2, [](const Simulated::Answer& a, std::chrono::nanoseconds at) {
    if (a.host == 1) return at < 4s ? 2e6 : 10e3;
    return a.download == 0 && at < 4s ? 15e3 : 1e6;
  });
  run.start(0, 8 * kMiB);
  run.start(0, 8 * kMiB);
  run.start(1, kMiB);
  run.run_until(30s);
  EXPECT_EQ(run.download(0).hosts, (Hosts{0, 1, 0}));
  EXPECT_EQ(run.download(1).hosts, Hosts{0});
  EXPECT_EQ(run.download(2).hosts, Hosts{1});
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(run.download(i).done) << i;
}

// Hosts held to 20 kB/s a connection send 20 kB at the start of each second of an answer: judged on stretches of
// two seconds they vary, yet never hand chunks to each other, nor after a short download that came in one piece.
TEST(MovingOnVirtualTime, EquallySlowHostsKeepTheirChunks) {
  Simulated run(2, [](const Simulated::Answer& a, auto) { return a.age % 1s < 100ms ? 200e3 : 0.0; });
  run.start(1, 20'000);
  for (const std::size_t host : {1, 0, 1, 0}) run.start(host, 512 << 10);
  run.run_until(40s);
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run.download(i).done);
    EXPECT_EQ(run.download(i).hosts.size(), 1u);
  }
}

// A host that stops for a second and a half, as a link may now and then, beside one as fast: nothing moves.
TEST(MovingOnVirtualTime, AHiccupMovesNothing) {
  Simulated run(2, [](const Simulated::Answer& a, std::chrono::nanoseconds at) {
    return a.host == 0 && at >= 10s && at < 11500ms ? 0.0 : 300e3;
  });
  for (const std::size_t host : {1, 0, 1, 0}) run.start(host, 8 * kMiB);
  run.run_until(40s);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(run.download(i).done);
    EXPECT_EQ(run.download(i).hosts.size(), 1u);
  }
}

}  // namespace
}  // namespace cv::install
