#pragma once
// Steering of one install task (pause, resume, cancel, byte rate) and the snapshot of its progress that the
// front end is shown.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace cv {

class Control;

namespace install {
// Waits while the task is paused; "cancelled" as soon as it is cancelled, paused or not.
Status wait_if_paused(const Control& control);
}  // namespace install

// Shared by the task, its installer and the pause, resume, cancel and set_settings commands. Every change goes
// through the methods below so that waiting threads wake at once instead of polling.
class Control {
 public:
  explicit Control(std::uint64_t rate = 0) : rate_(rate) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void pause();
  void resume();
  // Final. Also clears the pause, so that a paused task wakes up and sees the cancellation.
  void cancel();

  bool paused() const { return paused_.load(); }
  // Threads held by the pause right now: tests act once a task has stopped there, not after a guessed time.
  std::size_t held() const;
  bool cancelled() const { return cancel_.stop_requested(); }
  // Interruptible waits (std::condition_variable_any) given this token end when the task is cancelled.
  std::stop_token cancel_token() const { return cancel_.get_token(); }

  // Bytes per second; 0 means no limit.
  std::uint64_t rate() const { return rate_.load(); }
  void set_rate(std::uint64_t bytes_per_second) { rate_.store(bytes_per_second); }

  // The pacer's schedule: when the task may next send bytes. Held only while that time is computed.
  struct NextSend {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
  };
  NextSend next_send;

 private:
  friend Status install::wait_if_paused(const Control& control);

  std::atomic<bool> paused_{false};
  std::stop_source cancel_;
  std::atomic<std::uint64_t> rate_;
  mutable std::mutex mutex_;
  mutable std::condition_variable_any resumed_;
  mutable std::size_t held_ = 0;  // guarded by mutex_
};

// One snapshot of a task's phase: kind is "prepare", "download", "apply" or "verify".
struct Progress {
  std::string kind;
  std::uint64_t done_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t speed_bps = 0;
  std::uint64_t files = 0;
  std::uint64_t total_files = 0;
  bool paused = false;
  bool operator==(const Progress&) const = default;
};

// Called from any thread with each new snapshot.
using ProgressCallback = std::function<void(const Progress&)>;

namespace install {

// The error every install operation gives when it sees the cancel flag: "cancelled", with that code.
Error cancelled_error();

// The "progress" event's payload: compact, members in declared order.
std::string progress_json(const Progress& progress);
// The same members as a value whose keys the writer sorts (the state snapshot's "task").
json::Sorted progress_to_value(const Progress& progress);

}  // namespace install
}  // namespace cv
