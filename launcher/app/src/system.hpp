#pragma once
// What the launcher knows of the machine: the probe's record kept for the run, the graphics decision drawn
// from it and the settings, and the snapshot the state poll and the reports show.

#include <string>
#include <vector>

#include "app.hpp"
#include "json.hpp"
#include "state.hpp"
#include "sysinfo.hpp"

namespace cv::app {

// The machine's record for this run: the cached one, else probed now on the blocking pool (the default record
// when the probe job fails; the next call probes again). Never fails.
SystemInfo system_info(App& app, Launcher& launcher);

// The probe job: the cached record, else the probe with every monitor the shell lists, one log line and the
// cache filled. A failed probe leaves the cache empty.
Result<SystemInfo> collect_system_info_task(App& app, Launcher& launcher);

// The start-up task: probes, then emits "system" with a null payload.
void system_info_task(App& app, Launcher& launcher);

// "{width}x{height} @{scale}" per display, the scale rounded to two decimals.
std::vector<std::string> screen_summary(const std::vector<Display>& displays);

// "{name} ({memory} MiB, {driver})" per adapter, optional values written as Some(..) or None.
std::vector<std::string> gpu_summary(const std::vector<Gpu>& gpus);

// Whether the next game start uses the compatibility renderer, and why: "manual", "crash", "weak", "auto" or
// "unknown".
struct GraphicsDecision {
  bool compat = false;
  std::string reason;
  bool operator==(const GraphicsDecision&) const = default;
};

// A manual graphicsMode ("full", "compat") wins, then a pending crash fallback, then the class of the cached
// machine record; without a record the decision is "unknown" (never compat). Never starts a probe.
GraphicsDecision effective_graphics_mode(Launcher& launcher);

// {"graphics": {"compat", "mode", "reason"}, "lastExit": ..., "system": {"class", "info", "why"} or null}.
// The class is computed anew on every call.
json::Sorted system_snapshot(Launcher& launcher);

}  // namespace cv::app
