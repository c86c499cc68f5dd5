#include "detached.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.hpp"

namespace cv {
namespace {

void run_guarded(const std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    log::line("launcher: a background job failed: {}", e.what());
  } catch (...) {
    log::line("launcher: a background job failed");
  }
}

struct Job {
  std::thread thread;
  bool done = false;
};

class Jobs;
Jobs& jobs();

// Every background thread of the process. Threads of joined jobs that are done are joined when the next one
// starts, so the list stays as short as the work that runs; the others are detached and only counted.
class Jobs {
 public:
  Jobs() {
    // Also at exit, for a process that never ends through `finish_detached` (tests).
    std::atexit([] { jobs().finish(); });
    // A child of fork has none of these threads.
    ::pthread_atfork([] { jobs().mutex_.lock(); }, [] { jobs().mutex_.unlock(); }, [] { jobs().forget(); });
  }

  bool start(std::function<void()> job, bool joined) {
    join(take([](const Job& j) { return j.done; }));
    std::unique_lock lock(mutex_);
    if (stop_.stop_requested()) return false;
    try {
      joined ? start_joined(std::move(job)) : start_detached(std::move(job));
      return true;
    } catch (const std::system_error& e) {
      lock.unlock();
      log::line("launcher: cannot start a background job: {}", e.what());
      return false;
    }
  }

  std::stop_token stop_token() const { return stop_.get_token(); }

  // True when every thread has ended; false when a detached one still runs.
  bool finish() {
    stop_.request_stop();
    join(take([](const Job&) { return true; }));
    std::lock_guard lock(mutex_);
    return detached_ == 0;
  }

 private:
  // In the child of a fork, with the lock taken before it.
  void forget() {
    for (Job& j : joined_) j.thread.detach();
    joined_.clear();
    detached_ = 0;
    mutex_.unlock();
  }

  // Both with the lock held, so that the thread can tell it is done only once it is counted.
  void start_joined(std::function<void()> job) {
    std::list<Job> one(1);
    Job& entry = one.front();
    entry.thread = std::thread([this, &entry, job = std::move(job)]() mutable {
      run_and_drop(job);
      std::lock_guard done(mutex_);
      entry.done = true;
    });
    joined_.splice(joined_.end(), one);
  }

  void start_detached(std::function<void()> job) {
    std::thread([this, job = std::move(job)]() mutable {
      run_and_drop(job);
      std::lock_guard done(mutex_);
      --detached_;
    }).detach();
    ++detached_;
  }

  // What the job holds goes before anyone learns that it is done.
  static void run_and_drop(std::function<void()>& job) {
    run_guarded(job);
    job = nullptr;
  }

  template <class Pred>
  std::list<Job> take(Pred pred) {
    std::list<Job> taken;
    std::lock_guard lock(mutex_);
    for (auto it = joined_.begin(); it != joined_.end();) {
      const auto next = std::next(it);
      if (pred(*it)) taken.splice(taken.end(), joined_, it);
      it = next;
    }
    return taken;
  }

  static void join(std::list<Job> jobs) {
    for (Job& j : jobs) j.thread.join();
  }

  std::mutex mutex_;
  std::stop_source stop_;
  std::list<Job> joined_;
  std::size_t detached_ = 0;
};

// Never destroyed: a detached thread may still end while the process runs its exit handlers.
Jobs& jobs() {
  static Jobs& all = *new Jobs;
  return all;
}

}  // namespace

bool run_joined(std::function<void()> job) { return jobs().start(std::move(job), true); }

bool run_detached(std::function<void()> job) { return jobs().start(std::move(job), false); }

std::stop_token detached_stop() { return jobs().stop_token(); }

int finish_detached(int code) {
  if (jobs().finish()) return code;
  log::flush();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace cv
