#include "detached.hpp"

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
  bool joined_at_end;
  bool done = false;
};

// Every background thread of the process. Threads that are done are joined when the next one starts, so the
// list stays as short as the work that runs.
class Jobs {
 public:
  bool start(std::function<void()> job, bool joined_at_end) {
    join(take([](const Job& j) { return j.done; }));
    std::unique_lock lock(mutex_);
    if (stop_.stop_requested()) return false;
    Job& entry = jobs_.emplace_back(Job{.thread = {}, .joined_at_end = joined_at_end});
    try {
      entry.thread = std::thread([this, &entry, job = std::move(job)]() mutable {
        run_guarded(job);
        job = nullptr;  // what the job holds goes before anyone learns it is done
        std::lock_guard done(mutex_);
        entry.done = true;
      });
      return true;
    } catch (const std::system_error& e) {
      jobs_.pop_back();
      lock.unlock();
      log::line("launcher: cannot start a background job: {}", e.what());
      return false;
    }
  }

  std::stop_token stop_token() const { return stop_.get_token(); }

  // True when every thread has been joined; false when one that nothing stops still runs.
  bool finish() {
    stop_.request_stop();
    join(take([](const Job& j) { return j.joined_at_end || j.done; }));
    std::lock_guard lock(mutex_);
    return jobs_.empty();
  }

 private:
  template <class Pred>
  std::list<Job> take(Pred pred) {
    std::list<Job> taken;
    std::lock_guard lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      const auto next = std::next(it);
      if (pred(*it)) taken.splice(taken.end(), jobs_, it);
      it = next;
    }
    return taken;
  }

  static void join(std::list<Job> jobs) {
    for (Job& j : jobs) j.thread.join();
  }

  std::mutex mutex_;
  std::stop_source stop_;
  std::list<Job> jobs_;
};

// Never destroyed: a thread that nothing stops may still end while the process runs its exit handlers.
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
