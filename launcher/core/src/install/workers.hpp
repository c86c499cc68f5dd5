#pragma once
// The worker threads of an install run's chunk downloads. A worker whose job ends admits the next job itself and
// runs it: a chunk costs no hand-over between threads, which on some machines costs more than a small chunk's
// download. The caller's thread admits jobs at the start and whenever room may have appeared without a job ending.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"

namespace cv::install {

template <class Job>
class Workers {
 public:
  // What the run decides. `admit`, `finish` and `stopped` are called under one lock, on any of the threads.
  struct Rules {
    std::function<std::optional<Job>()> admit;  // the next job, if it may start now
    std::function<Status(const Job&)> work;     // runs outside the lock
    std::function<void(const Job&, Status)> finish;
    std::function<bool()> stopped;  // no job will be admitted again
  };

  explicit Workers(Rules rules) : rules_(std::move(rules)) {}
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    queued_changed_.notify_all();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs jobs until none is at work and `stopped` holds. Room for a job can appear without a job ending (memory
  // that another thread frees): it is looked for again every `poll`.
  void run(std::chrono::milliseconds poll) {
    std::unique_lock lock(mutex_);
    while (true) {
      while (auto job = rules_.admit()) hand_out(std::move(*job));
      if (running_ == 0 && rules_.stopped()) return;
      all_ended_.wait_for(lock, poll);
    }
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }

 private:
  // A worker is added only when none is free, so there are never more workers than jobs at work at once.
  void hand_out(Job job) {
    ++running_;
    queued_.push_back(std::move(job));
    if (idle_ >= queued_.size())
      queued_changed_.notify_one();
    else
      workers_.emplace_back([this] { serve(); });
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (queued_.empty()) {
        if (closing_) return;
        ++idle_;
        queued_changed_.wait(lock, [&] { return closing_ || !queued_.empty(); });
        --idle_;
        continue;
      }
      std::optional<Job> job(std::move(queued_.front()));
      queued_.pop_front();
      while (job) {
        lock.unlock();
        Status status = perform(*job);
        lock.lock();
        rules_.finish(*job, std::move(status));
        job = closing_ ? std::nullopt : rules_.admit();
      }
      if (--running_ == 0) all_ended_.notify_one();
    }
  }

  Status perform(const Job& job) {
    try {
      return rules_.work(job);
    } catch (const std::exception& e) {
      return fail("download task: {}", e.what());
    }
  }

  Rules rules_;
  mutable std::mutex mutex_;
  std::condition_variable queued_changed_, all_ended_;
  std::deque<Job> queued_;   // admitted, waiting for a worker
  std::size_t running_ = 0;  // admitted and not yet finished
  std::size_t idle_ = 0;     // workers waiting for a job
  bool closing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace cv::install
