#include "install/mover.hpp"

#include <algorithm>
#include <cmath>

namespace cv::install {
namespace {

double seconds_of(std::chrono::nanoseconds span) { return std::chrono::duration<double>(span).count(); }

// A shorter download says more about the request and the first burst a host allows each connection than about
// the host's speed.
constexpr std::uint64_t kSampleBytes = 256 << 10;
// Below this a download's time says more about the request than about the host's speed.
constexpr double kShortest = 0.001;

// How much a measure counts once it is `age` older than the latest one.
double weight(std::chrono::nanoseconds age) { return std::exp2(-seconds_of(age) / seconds_of(kSpeedHalfLife)); }

}  // namespace

std::optional<Move> choose_move(std::span<const AttemptView> attempts, std::span<const HostView> hosts) {
  std::optional<Move> best;
  double best_gain = 0.0;
  for (std::size_t a = 0; a < attempts.size(); ++a) {
    const AttemptView& attempt = attempts[a];
    // An attempt that has received nothing has no speed yet: the stall limits judge it.
    if (attempt.elapsed < kJudgeAfter || attempt.bytes == 0 || attempt.rest == 0) continue;
    std::optional<std::size_t> to;
    for (std::size_t h = 0; h < hosts.size(); ++h) {
      if (h == attempt.host || !hosts[h].room || hosts[h].speed <= 0.0) continue;
      // What made the rest leave a host says nothing of it now; only a later measure does.
      if (h == attempt.moved_from && hosts[h].measured <= attempt.moved_at) continue;
      if (!to || hosts[h].speed > hosts[*to].speed) to = h;
    }
    if (!to) continue;
    const double rest = static_cast<double>(attempt.rest);
    const double here = rest * seconds_of(attempt.elapsed) / static_cast<double>(attempt.bytes);
    const double there = rest / hosts[*to].speed;
    const double gain = here - there;
    if (here < kMoveFactor * there || gain < seconds_of(kMoveGain)) continue;
    if (!best || gain > best_gain) {
      best = Move{a, *to};
      best_gain = gain;
    }
  }
  return best;
}

std::size_t Flight::slot() const {
  std::lock_guard lock(mutex_);
  return slot_;
}

void Flight::begin(std::size_t host, std::uint64_t held, net::TimePoint now, std::stop_source stop) {
  std::lock_guard lock(mutex_);
  ++attempt_;
  host_ = host;
  held_ = held;
  since_ = now;
  bytes_ = 0;
  base_ = 0;
  opening_ = true;
  previous_.reset();
  judged_.reset();
  stop_ = std::move(stop);
  moved_to_.reset();
}

std::optional<std::size_t> Flight::end(net::TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!host_) return std::nullopt;
  last_ = stretch(now);
  host_.reset();
  previous_.reset();
  judged_.reset();
  stop_ = std::stop_source(std::nostopstate);
  return moved_to_;
}

Flight::Sample Flight::stretch(net::TimePoint now) const {
  return {*host_, bytes_.load() - base_, now - since_, now, opening_};
}

std::optional<Flight::Sample> Flight::measure(net::TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!host_ || moved_to_ || now - since_ < kJudgeAfter) return std::nullopt;
  const Sample latest = stretch(now);
  // Judged on its last two stretches, so that a hiccup of a second does not make it look slow.
  judged_ = previous_ ? Sample{latest.host, previous_->bytes + latest.bytes, previous_->span + latest.span, now,
                               previous_->opening}
                      : latest;
  previous_ = latest;
  since_ = now;
  base_ = bytes_.load();
  opening_ = false;
  if (latest.opening) return std::nullopt;
  return latest;
}

std::optional<Flight::Judged> Flight::view(net::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (!host_ || moved_to_ || !judged_) return std::nullopt;
  const std::uint64_t held = std::min(held_ + bytes_.load(), size_);
  // With what the running stretch has brought so far: bytes that arrive just after a stretch closed count at once.
  const Sample running = stretch(now);
  return Judged{{*host_, size_ - held, judged_->bytes + running.bytes, judged_->span + running.span, moved_from_,
                 moved_at_},
                attempt_};
}

std::optional<Flight::Sample> Flight::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Flight::restart(net::TimePoint now) {
  std::lock_guard lock(mutex_);
  since_ = now;
  base_ = bytes_.load();
  opening_ = true;
  previous_.reset();
  judged_.reset();
}

std::optional<Flight::Moved> Flight::move(std::uint64_t attempt, std::size_t to, net::TimePoint now) {
  std::lock_guard lock(mutex_);
  // The attempt judged may have ended, and the chunk's next one begun, since it was judged.
  if (!host_ || attempt != attempt_ || moved_to_ || !judged_) return std::nullopt;
  Moved moved{slot_, *host_, std::nullopt};
  // The opening stretch in what was judged so slow was no burst.
  if (judged_->opening) {
    moved.evidence = judged_;
    moved.evidence->opening = false;
  }
  moved_from_ = host_;
  moved_at_ = now;
  moved_to_ = to;
  slot_ = to;
  stop_.request_stop();
  return moved;
}

void Mover::Speed::learn(const Flight::Sample& sample) {
  if (sample.opening && sample.bytes < kSampleBytes) return;
  const net::TimePoint latest = std::max(at, sample.at);
  const double old = weight(latest - at), fresh = weight(latest - sample.at);
  bytes = bytes * old + static_cast<double>(sample.bytes) * fresh;
  seconds = seconds * old + std::max(seconds_of(sample.span), kShortest) * fresh;
  at = latest;
}

void Mover::learn(const Flight::Sample& sample) {
  if (sample.host < speeds_.size()) speeds_[sample.host].learn(sample);
}

std::shared_ptr<Flight> Mover::track(std::size_t slot, std::uint64_t size) {
  return flights_.emplace_back(std::make_shared<Flight>(slot, size));
}

void Mover::finish(const Flight& flight, bool succeeded) {
  std::erase_if(flights_, [&](const auto& f) { return f.get() == &flight; });
  if (!succeeded) return;
  if (const auto sample = flight.last()) learn(*sample);
}

void Mover::rebalance(HostStats& stats, const std::vector<std::string>& hosts, net::HostHealth& health,
                      net::TimePoint now, bool paused) {
  if (paused || was_paused_) {
    // The attempts are measured afresh from the resume on.
    if (!paused)
      for (const auto& flight : flights_) flight->restart(now);
    was_paused_ = paused;
    return;
  }
  std::vector<AttemptView> attempts;
  std::vector<std::pair<Flight*, std::uint64_t>> of;
  for (const auto& flight : flights_) {
    if (const auto sample = flight->measure(now)) learn(*sample);
    if (const auto judged = flight->view(now)) {
      attempts.push_back(judged->view);
      of.emplace_back(flight.get(), judged->attempt);
    }
  }
  if (attempts.empty()) return;
  std::vector<HostView> views(std::min(hosts.size(), stats.size()));
  for (std::size_t h = 0; h < views.size(); ++h) {
    const Speed speed = h < speeds_.size() ? speeds_[h] : Speed{};
    views[h] = {stats[h].in_flight.load() < stats[h].limit.load() && !health.is_cooled_down(hosts[h]), speed.rate(),
                speed.at};
  }
  const auto move = choose_move(attempts, views);
  if (!move) return;
  const auto [flight, attempt] = of[move->attempt];
  const auto moved = flight->move(attempt, move->to, now);
  if (!moved) return;
  stats[moved->from_slot].in_flight -= 1;
  stats[move->to].in_flight += 1;
  // The slow host keeps what it has now and gets nothing new until the tuner finds it faster again.
  HostStat& slow = stats[moved->host];
  slow.limit.store(std::max<std::uint64_t>(slow.in_flight.load(), 1));
  if (moved->evidence) learn(*moved->evidence);
}

}  // namespace cv::install
