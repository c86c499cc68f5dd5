#pragma once
// The worker threads of an install run's chunk downloads: each worker runs one blocking job at a time, and the
// run collects each job's outcome when it is ready for it.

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
  struct Done {
    Status status;
    Job job;
  };
  using Work = std::function<Status(const Job&)>;

  explicit Workers(Work work) : work_(std::move(work)) {}
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    jobs_changed_.notify_all();
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // A worker is added only when every one is busy with a job, so there are never more workers than jobs at
  // work at once, however long finished jobs wait to be collected.
  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      ++busy_;
      if (workers_.size() < busy_) workers_.emplace_back([this] { serve(); });
    }
    jobs_changed_.notify_one();
  }

  // Waits for the next job to end, at most `limit`.
  std::optional<Done> next_done(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!done_changed_.wait_for(lock, limit, [&] { return !done_.empty(); })) return std::nullopt;
    Done out = std::move(done_.front());
    done_.pop_front();
    return out;
  }

  // Jobs queued or being worked on.
  std::size_t busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
  }
  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
  }

 private:
  void serve() {
    while (true) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mutex_);
        jobs_changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job.emplace(std::move(jobs_.front()));
        jobs_.pop_front();
      }
      Status status;
      try {
        status = work_(*job);
      } catch (const std::exception& e) {
        status = fail("download task: {}", e.what());
      }
      {
        std::lock_guard lock(mutex_);
        done_.push_back({std::move(status), std::move(*job)});
        --busy_;
      }
      done_changed_.notify_one();
    }
  }

  Work work_;
  mutable std::mutex mutex_;
  std::condition_variable jobs_changed_, done_changed_;
  std::deque<Job> jobs_;
  std::deque<Done> done_;
  std::size_t busy_ = 0;
  bool closing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

}  // namespace cv::install
