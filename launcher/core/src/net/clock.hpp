#pragma once
// Time as the launcher's waits see it: code that waits or reads the time takes a `Clock`, or just the `Sleep` or
// `Now` it needs, as a parameter, so that tests run it on a clock of their own.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

namespace cv::net {

using TimePoint = std::chrono::steady_clock::time_point;

// The clock the client's limits and the waits on them run on. Tests move their own by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // The real time in which `span` passes on this clock.
  virtual std::chrono::nanoseconds real(std::chrono::nanoseconds span) const = 0;
  // Waits until `at` on this clock; false when stopped first.
  virtual bool sleep_until(TimePoint at, std::stop_token stop) const;
};
std::shared_ptr<const Clock> real_clock();

// Waits `delay` of real time unless stopped first; false when stopped.
bool sleep_for(std::chrono::nanoseconds delay, std::stop_token stop);

// Waits `delay` unless stopped first; false when stopped.
using Sleep = std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)>;
// Reads the time.
using Now = std::function<TimePoint()>;

}  // namespace cv::net
