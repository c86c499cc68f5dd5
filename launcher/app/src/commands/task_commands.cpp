/*
 * Carries out the page's commands on the install task. Pause, resume and cancel act on the current
 * task's control and answer null even when there is none; starting a task can answer an error.
 */
#include "commands/command_bodies.hpp"
#include "install/control.hpp"
#include "tasks/install_tasks.hpp"

namespace cv::app {
namespace {

// Pause and resume: flag the task and tell the front end at once, outside the progress throttle.
Answer set_paused(App& app, Launcher& launcher, bool paused) {
  // Kept until the event is out, so the progress sent belongs to the task just flagged.
  // task_control is taken before last_progress; code holding both must keep that order.
  auto task = launcher.task_control.hold();
  const auto& control = *task;
  if (!control) return nullptr;
  paused ? control->pause() : control->resume();
  auto progress = launcher.last_progress.hold();
  if (auto& snapshot = *progress) {
    snapshot->paused = paused;
    // A paused task moves no data, so the last speed must not linger on the page. Resuming leaves
    // the speed to later progress.
    if (paused) snapshot->speed_bps = 0;
    app.shell.emit("progress", install::progress_json(*snapshot));
  }
  return nullptr;
}

}  // namespace

Answer start_install_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair) {
  if (auto started = start_task(app, launcher, repair); !started) return std::unexpected(started.error());
  return nullptr;
}

Answer pause(App& app, Launcher& launcher) { return set_paused(app, launcher, true); }
Answer resume(App& app, Launcher& launcher) { return set_paused(app, launcher, false); }

Answer cancel(Launcher& launcher) {
  if (auto control = launcher.task_control.get()) control->cancel();
  return nullptr;
}

Answer check_server(App& app, Launcher& launcher, std::stop_token stop) {
  app.refresh(launcher, stop);
  return nullptr;
}

}  // namespace cv::app
