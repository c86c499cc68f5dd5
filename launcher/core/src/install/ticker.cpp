/*
 * Samples a phase's atomic counters on a thread of its own and calls the progress callback from
 * that thread. The speed estimate lives inside the loop, so the counters and the pause flag are
 * what it shares with the work. Stopping joins the thread, so no report follows it.
 */
#include "install/ticker.hpp"

#include <algorithm>
#include <limits>

namespace cv::install {

double smoothed_speed(double speed, double rate) { return speed == 0.0 ? rate : 0.25 * rate + 0.75 * speed; }

void SpeedEstimate::sample(std::uint64_t done, TimePoint now) {
  const double dt = std::max(std::chrono::duration<double>(now - last_time_).count(), 0.0);
  // Nothing is stored here, so these bytes count in the next sample that is long enough.
  if (dt < 0.15) return;
  // A failed attempt takes its bytes back out: that sample counts as no progress.
  const bool arrived = done > last_done_;
  if (arrived) last_arrival_ = now;
  const double rate = arrived ? static_cast<double>(done - last_done_) / dt : 0.0;
  // An arrival has just moved its time to now, so only a sample without one can zero the speed.
  speed_ = now - last_arrival_ >= std::chrono::seconds(2) ? 0.0 : smoothed_speed(speed_, rate);
  last_time_ = now;
  last_done_ = done;
}

std::uint64_t speed_to_u64(double speed) {
  if (!(speed > 0.0)) return 0;
  // This is 2^64; casting it or more would be undefined.
  if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(speed);
}

Ticker::Ticker(std::shared_ptr<const Control> control, std::string kind, std::uint64_t total_bytes,
               std::uint64_t total_files, const std::atomic<std::uint64_t>& done_bytes,
               const std::atomic<std::uint64_t>& done_files, ProgressCallback progress)
    : control_(std::move(control)),
      kind_(std::move(kind)),
      total_bytes_(total_bytes),
      total_files_(total_files),
      done_bytes_(done_bytes),
      done_files_(done_files),
      progress_(std::move(progress)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

void Ticker::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Ticker::run(std::stop_token stop) {
  SpeedEstimate speed(done_bytes_.load(), std::chrono::steady_clock::now());
  while (true) {
    const std::uint64_t done = done_bytes_.load();
    speed.sample(done, std::chrono::steady_clock::now());
    const bool paused = control_->paused();
    progress_(Progress{kind_, std::min(done, total_bytes_), total_bytes_, paused ? 0 : speed_to_u64(speed.speed()),
                       done_files_.load(), total_files_, paused});
    // Tested after the report, so a stop that ends the wait below still gets one more report.
    if (stop.stop_requested()) return;
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, stop, kTickerPeriod, [] { return false; });
  }
}

}  // namespace cv::install
