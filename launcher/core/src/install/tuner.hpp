#pragma once
// The host tuner, which runs beside an install's chunk downloads and every 2 s adjusts how many of them each
// build host may serve at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "install/control.hpp"
#include "install/download.hpp"
#include "net/host_health.hpp"

namespace cv::install {

inline constexpr std::chrono::seconds kTunePeriod{2};

// What the tuner remembers of one host between two ticks.
struct TuneState {
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  double best = 0.0;  // the best rate since the limit was last lowered
};

// One host as a tick finds it.
struct HostSample {
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  std::uint64_t limit = 0;
  bool cooling = false;
};

struct TuneResult {
  std::uint64_t limit = 0;
  double rate = 0.0;  // bytes per second over the tick
  TuneState state;
};

// One tick for one host: held at 1 while cooling, halved after new errors, raised by 2 up to 16 while the rate
// keeps improving by 5 %.
TuneResult tune_step(const TuneState& previous, const HostSample& sample);

// One tick over every host: stores the new limits and gives the log text " {host} {MB/s} MB/s x{old limit}"...
std::string tune_tick(const std::vector<std::string>& hosts, HostStats& stats, std::vector<TuneState>& states,
                      net::HostHealth& health);

// Ticks every 2 s while the task is not paused, logging "launcher: download{text}" when DOWNLOAD_LOG is set.
class HostTuner {
 public:
  HostTuner(std::vector<std::string> hosts, std::shared_ptr<HostStats> stats, std::shared_ptr<const Control> control,
            net::HostHealth& health);
  ~HostTuner() = default;  // the thread is stopped and joined

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace cv::install
