/*
 * Opens the launcher's window at a size that fits the display, then starts the background tasks.
 * The tasks come last, so a window that cannot be made returns its error with none of them
 * running.
 */
#include "setup.hpp"

#include <algorithm>
#include <cmath>

namespace cv::app {

// Display sizes are divided by the scale first: 2880 pixels at scale 2 count as 1440. The tighter
// side decides, and the result is kept within 0.5 and 1, so the window is never enlarged.
double window_zoom(const std::optional<Display>& display) {
  if (!display || !std::isfinite(display->scale) || display->scale <= 0) return 1.0;
  const WindowEntry design;
  const double width = display->width / display->scale;
  const double height = display->height / display->scale;
  // fmin takes the other side when one is not a number.
  const double zoom = std::fmin(width / design.width, (height - kDisplayMargin) / design.height);
  return std::isnan(zoom) ? 1.0 : std::clamp(zoom, 0.5, 1.0);
}

Status setup_app(App& app, std::shared_ptr<Launcher> launcher, const BackgroundTasks& tasks) {
  if (app.windows.empty()) return fail("the configuration has no window");
  const WindowEntry& entry = app.windows.front();
  const double zoom = window_zoom(app.shell.primary_display());
  if (auto made = app.shell.create_window(entry, std::round(entry.width * zoom), std::round(entry.height * zoom));
      !made)
    return made;
  if (zoom < 1) app.shell.set_page_zoom(zoom);
  // Each thread gets its own copy of the task and a share of the launcher, as `tasks` may be gone
  // by then; `app` is held by reference and must outlive them.
  for (const BackgroundTask* task :
       {&tasks.legacy_cleanup, &tasks.system_info, &tasks.self_update, &tasks.refresh_loop})
    app.runtime.spawn([&app, launcher, task = *task](std::stop_token stop) { task(app, launcher, stop); });
  return {};
}

}  // namespace cv::app
