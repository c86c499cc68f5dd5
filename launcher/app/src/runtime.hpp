#pragma once
// Where commands and background tasks run: each task on a thread of its own that is asked to stop and joined
// when the runtime ends. A launcher runs a handful of tasks at once, so threads are simpler than a scheduler.

#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace cv::app {

class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { stop(); }

  // Asks every task to stop, and every task started from now on at once, and waits until all have ended.
  void stop();

  // Starts a task; it should return soon after its stop token is requested.
  void spawn(std::function<void(std::stop_token)> task);

  // Runs blocking work on a thread of its own; the future gives its result.
  template <class F>
  auto run_blocking(F work) -> std::future<std::invoke_result_t<F>> {
    auto job = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(work));
    auto result = job->get_future();
    spawn([job](std::stop_token) { (*job)(); });
    return result;
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Task> tasks_;
  bool stopping_ = false;
};

}  // namespace cv::app
