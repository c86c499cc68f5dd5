#include "install/mover.hpp"

#include <algorithm>

namespace cv::install {
namespace {

double seconds_of(std::chrono::nanoseconds span) { return std::chrono::duration<double>(span).count(); }

// A shorter download says more about the request and the first burst a host allows each connection than about
// the host's speed.
constexpr double kSampleBytes = 256 << 10;
// Below this a download's time says more about the request than about the host's speed.
constexpr double kShortest = 0.001;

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
      if (h == attempt.host || h == attempt.moved_from || !hosts[h].room || hosts[h].speed <= 0.0) continue;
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
  host_ = host;
  held_ = held;
  since_ = now;
  bytes_ = 0;
  base_ = 0;
  stop_ = std::move(stop);
  moved_to_.reset();
}

std::optional<std::size_t> Flight::end(net::TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!host_) return std::nullopt;
  last_ = sample(now);
  host_.reset();
  stop_ = std::stop_source(std::nostopstate);
  return moved_to_;
}

Flight::Sample Flight::sample(net::TimePoint now) const {
  return {*host_, static_cast<double>(bytes_.load() - base_), seconds_of(now - since_)};
}

std::optional<AttemptView> Flight::view(net::TimePoint now) const {
  std::lock_guard lock(mutex_);
  if (!host_ || moved_to_) return std::nullopt;
  const std::uint64_t bytes = bytes_.load();
  const std::uint64_t held = std::min(held_ + bytes, size_);
  return AttemptView{*host_, size_ - held, bytes - base_, now - since_, moved_from_};
}

std::optional<Flight::Sample> Flight::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void Flight::restart(net::TimePoint now) {
  std::lock_guard lock(mutex_);
  since_ = now;
  base_ = bytes_.load();
}

Flight::Moved Flight::move(std::size_t to, net::TimePoint now) {
  std::lock_guard lock(mutex_);
  Moved moved{slot_, sample(now)};
  moved_from_ = host_;
  moved_to_ = to;
  slot_ = to;
  stop_.request_stop();
  return moved;
}

void Mover::Speed::learn(const Flight::Sample& sample) {
  if (sample.bytes < kSampleBytes) return;
  bytes = bytes / 2 + sample.bytes;
  seconds = seconds / 2 + std::max(sample.seconds, kShortest);
}

std::shared_ptr<Flight> Mover::track(std::size_t slot, std::uint64_t size) {
  return flights_.emplace_back(std::make_shared<Flight>(slot, size));
}

void Mover::finish(const Flight& flight, bool succeeded) {
  std::erase_if(flights_, [&](const auto& f) { return f.get() == &flight; });
  if (!succeeded) return;
  if (const auto sample = flight.last(); sample && sample->host < speeds_.size()) speeds_[sample->host].learn(*sample);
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
  std::vector<Flight*> of;
  for (const auto& flight : flights_)
    if (auto view = flight->view(now)) {
      attempts.push_back(*view);
      of.push_back(flight.get());
    }
  if (attempts.empty()) return;
  std::vector<HostView> views(std::min(hosts.size(), stats.size()));
  for (std::size_t h = 0; h < views.size(); ++h)
    views[h] = {stats[h].in_flight.load() < stats[h].limit.load() && !health.is_cooled_down(hosts[h]),
                h < speeds_.size() ? speeds_[h].rate() : 0.0};
  const auto move = choose_move(attempts, views);
  if (!move) return;
  const Flight::Moved moved = of[move->attempt]->move(move->to, now);
  stats[moved.from_slot].in_flight -= 1;
  stats[move->to].in_flight += 1;
  // The slow host keeps what it has now and gets nothing new until the tuner finds it faster again.
  HostStat& slow = stats[moved.attempt.host];
  slow.limit.store(std::max<std::uint64_t>(slow.in_flight.load(), 1));
  speeds_[moved.attempt.host].learn(moved.attempt);
}

}  // namespace cv::install
