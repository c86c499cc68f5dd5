#include "system.hpp"

namespace cv::app {
namespace {

json::Sorted graphics_decision(const Settings& settings) {
  const auto decision = [&](bool compat, const char* reason) {
    return json::Sorted{{"compat", compat}, {"mode", settings.graphicsMode}, {"reason", reason}};
  };
  if (settings.graphicsMode == "full") return decision(false, "manual");
  if (settings.graphicsMode == "compat") return decision(true, "manual");
  if (settings.crashFallback) return decision(true, "crash");
  return decision(false, "unknown");
}

}  // namespace

json::Sorted system_snapshot(Launcher& launcher) {
  const Settings settings = launcher.settings.get();
  const auto last_exit = launcher.last_exit.get();
  return {{"graphics", graphics_decision(settings)},
          {"lastExit", last_exit ? *last_exit : json::Sorted()},
          {"system", nullptr}};
}

}  // namespace cv::app
