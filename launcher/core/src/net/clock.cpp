/*
 * Waits on real or substitute time: Clock::sleep_until turns the time left on its clock into real
 * time, and sleep_for waits that out unless the stop token ends it.
 */
#include "net/clock.hpp"

#include <condition_variable>
#include <mutex>

namespace cv::net {
namespace {

class RealClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::nanoseconds real(std::chrono::nanoseconds span) const override { return span; }
};

}  // namespace

bool sleep_for(std::chrono::nanoseconds delay, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // Nothing notifies this variable and the predicate stays false, so a spurious wake-up goes back
  // to waiting; the delay or a stop ends it.
  never.wait_for(lock, stop, delay, [] { return false; });
  return !stop.stop_requested();
}

bool Clock::sleep_until(TimePoint at, std::stop_token stop) const {
  // The clock is read again after each wait, since it may not have reached the target when the
  // real span is over.
  for (auto now = this->now(); now < at; now = this->now())
    if (!sleep_for(real(at - now), stop)) return false;
  return !stop.stop_requested();
}

// Never destroyed: a detached probe may still wait on it while the process ends.
std::shared_ptr<const Clock> real_clock() {
  static const auto& clock = *new const std::shared_ptr<const Clock>(std::make_shared<const RealClock>());
  return clock;
}

}  // namespace cv::net
