// cindervox-launcher: start-up, then the window and its event loop until the player closes it.

#include "program.hpp"

namespace {

// A program that a package manager installed is updated by it, never by itself.
cv::app::BackgroundTasks background_tasks() {
  cv::app::BackgroundTasks tasks;
  if (!MOLTRIX_SELF_UPDATE)
    tasks.self_update = [](cv::app::App&, std::shared_ptr<cv::app::Launcher>, std::stop_token) {};
  return tasks;
}

}  // namespace

int main(int argc, char** argv) { return cv::shell::run_launcher(argc, argv, background_tasks()); }
