#pragma once
// What the state snapshot shows of the machine, the graphics decision and the last game exit.

#include "json.hpp"
#include "state.hpp"

namespace cv::app {

// {"graphics": {"compat", "mode", "reason"}, "lastExit": ..., "system": ...}. The machine's class comes with the
// system probe; until it has stored its result, "system" is null and the automatic decision is "unknown".
json::Sorted system_snapshot(Launcher& launcher);

}  // namespace cv::app
