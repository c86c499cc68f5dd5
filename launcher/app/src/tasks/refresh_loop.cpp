#include "tasks/refresh_loop.hpp"

namespace cv::app {

void remote_refresh_loop(Shell& shell, std::shared_ptr<Launcher> launcher, std::stop_token stop,
                         RefreshLoopOptions options) {
  options.refresh.stop = stop;
  refresh_remote(*launcher, options.refresh);
  if (stop.stop_requested()) return;
  // The page polls for everything later; a lost event is not worth a retry.
  shell.emit("remote", "null");
  for (;;) {
    const bool missing = launcher->manifest_errors.with([](const auto& errors) { return !errors.empty(); });
    if (!options.wait(missing ? kManifestRetryInterval : kRefreshInterval, stop)) return;
    // Refreshes never compete with a download or the game's own traffic.
    if (launcher->task_control.with([](const auto& control) { return control != nullptr; })) continue;
    if (launcher->game_running.load()) continue;
    refresh_remote(*launcher, options.refresh);
  }
}

}  // namespace cv::app
