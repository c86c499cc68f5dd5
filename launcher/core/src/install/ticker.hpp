#pragma once
// The progress ticker, which runs beside an install task's work and turns a phase's counters into a `Progress`
// every 150 ms with a smoothed speed.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "install/control.hpp"

namespace cv::install {

inline constexpr std::chrono::milliseconds kTickerPeriod{150};

// The exponential moving average of the speed: the first sample as it is, then a quarter of each new one.
double smoothed_speed(double speed, double rate);
// Toward zero; negative or not a number gives 0, too large the largest value.
std::uint64_t speed_to_u64(double speed);

// The speed a phase shows: its done bytes' smoothed rate, sampled at least 0.15 s apart; none once nothing has
// arrived for 2 s, where a rate decaying towards 0 would promise hours to go, and afresh when bytes come again.
class SpeedEstimate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // A phase may start with bytes done (kept by an earlier run), which are no speed.
  SpeedEstimate(std::uint64_t done, TimePoint now) : last_time_(now), last_arrival_(now), last_done_(done) {}
  void sample(std::uint64_t done, TimePoint now);
  double speed() const { return speed_; }

 private:
  TimePoint last_time_, last_arrival_;
  std::uint64_t last_done_;
  double speed_ = 0.0;
};

// Reports at once, then every 150 ms, until stopped; the counters must outlive it.
class Ticker {
 public:
  Ticker(std::shared_ptr<const Control> control, std::string kind, std::uint64_t total_bytes, std::uint64_t total_files,
         const std::atomic<std::uint64_t>& done_bytes, const std::atomic<std::uint64_t>& done_files,
         ProgressCallback progress);
  ~Ticker() { stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  // Wakes the ticker for one last report with the final counters and waits for it.
  void stop();

 private:
  void run(std::stop_token stop);

  std::shared_ptr<const Control> control_;
  std::string kind_;
  std::uint64_t total_bytes_;
  std::uint64_t total_files_;
  const std::atomic<std::uint64_t>& done_bytes_;
  const std::atomic<std::uint64_t>& done_files_;
  ProgressCallback progress_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace cv::install
