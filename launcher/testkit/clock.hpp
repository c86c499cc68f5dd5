#pragma once
// A clock for the network code that stands still until the test moves it, so that no limit passes because the
// machine is slow, and a helper that waits for a condition another thread brings about.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "net/clock.hpp"

namespace cv::testkit {

// Waits (briefly polling) until `done` holds; false after 10 s.
template <class Pred>
bool eventually(Pred done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Waits on it poll in short real steps, so they see a move at once.
class ManualClock final : public net::Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint now() const override { return start_ + offset_.load(); }
  std::chrono::nanoseconds real(std::chrono::nanoseconds span) const override {
    return std::min<std::chrono::nanoseconds>(span, std::chrono::milliseconds(1));
  }
  bool sleep_until(TimePoint at, std::stop_token stop) const override {
    {
      std::lock_guard lock(mutex_);
      wakes_.insert(at);
    }
    const bool woke = net::Clock::sleep_until(at, stop);
    std::lock_guard lock(mutex_);
    wakes_.erase(wakes_.find(at));
    return woke;
  }

  void advance(std::chrono::nanoseconds span) { offset_ = offset_.load() + span; }
  // Whether some thread sleeps on this clock.
  bool sleeping() const {
    std::lock_guard lock(mutex_);
    return !wakes_.empty();
  }
  // Moves the clock to the earliest time a sleeper waits for, and no further.
  void wake_next() {
    std::lock_guard lock(mutex_);
    if (!wakes_.empty() && *wakes_.begin() > now()) offset_ = *wakes_.begin() - start_;
  }
  // Moves the clock a second at a time until `done` holds; at most one step lands after it came true.
  template <class Done>
  void advance_until(Done done) {
    while (!done()) {
      advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

 private:
  const TimePoint start_ = std::chrono::steady_clock::now();
  std::atomic<std::chrono::nanoseconds> offset_{std::chrono::nanoseconds(0)};
  mutable std::mutex mutex_;
  mutable std::multiset<TimePoint> wakes_;
};

}  // namespace cv::testkit
