#pragma once
// The setup the shell runs once its event loop is ready: the window "main" sized to the primary display, then
// the four background tasks that run for the life of the application.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "app.hpp"
#include "error.hpp"
#include "tasks/legacy_cleanup_task.hpp"
#include "tasks/refresh_loop.hpp"
#include "tasks/self_update.hpp"
#include "shell.hpp"
#include "state.hpp"
#include "system.hpp"

namespace cv::app {

// Height kept free on the display (menu bar and dock), in logical points.
inline constexpr double kDisplayMargin = 56;

// A task on the runtime; it should end soon after its stop token is requested.
using BackgroundTask = std::function<void(App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop)>;

struct BackgroundTasks {
  BackgroundTask legacy_cleanup = [](App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop) {
    legacy_cleanup_task(app, std::move(launcher), stop);
  };
  BackgroundTask system_info = [](App& app, std::shared_ptr<Launcher> launcher, std::stop_token) {
    system_info_task(app, *launcher);
  };
  BackgroundTask self_update = [](App& app, std::shared_ptr<Launcher>, std::stop_token stop) {
    self_update_task(app.shell, stop);
  };
  BackgroundTask refresh_loop = [](App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop) {
    remote_refresh_loop(app.shell, std::move(launcher), stop);
  };
};

// The window's scale on the display: the design size fits the logical display less the margin, within 0.5..1;
// 1 without a usable display.
double window_zoom(const std::optional<Display>& display);

// Creates the window, then starts the tasks in order on the app's runtime: legacy cleanup, system information,
// self-update, refresh loop; `app` must outlive them. When the window cannot be made no task starts and its error
// is the result.
Status setup_app(App& app, std::shared_ptr<Launcher> launcher, const BackgroundTasks& tasks = {});

}  // namespace cv::app
