#pragma once
// What the launcher knows of the machine: the probe's record kept for the run, the graphics decision drawn
// from it and the settings, and the snapshot the state poll and the reports show.

#include <string>

#include "app.hpp"
#include "json.hpp"
#include "state.hpp"
#include "sysinfo.hpp"

namespace cv::app {

// The machine's record for this run: the cached one, else the default record until the probe has stored one.
SystemInfo system_info(App& app, Launcher& launcher);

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
