#include "runtime.hpp"

namespace cv::app {

void Runtime::stop() {
  // A task may start others while it ends; they are stopped and joined in the next round.
  for (;;) {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (tasks_.empty()) return;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
  }
}

void Runtime::spawn(std::function<void(std::stop_token)> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::list<Task> finished;
  std::lock_guard lock(mutex_);
  // Threads that have ended are joined here, so the list stays as long as the tasks that still run.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load())
      finished.splice(finished.end(), tasks_, it++);
    else
      ++it;
  }
  tasks_.push_back(Task{std::jthread([task = std::move(task), done](std::stop_token stop) {
                          task(stop);
                          done->store(true);
                        }),
                        done});
  if (stopping_) tasks_.back().thread.request_stop();
}

}  // namespace cv::app
