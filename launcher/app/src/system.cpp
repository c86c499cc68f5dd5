#include "system.hpp"

namespace cv::app {

SystemInfo system_info(App&, Launcher& launcher) { return launcher.sysinfo_cache.get().value_or(SystemInfo{}); }

GraphicsDecision effective_graphics_mode(Launcher& launcher) {
  const Settings settings = launcher.settings.get();
  if (settings.graphicsMode == "full") return {false, "manual"};
  if (settings.graphicsMode == "compat") return {true, "manual"};
  if (settings.crashFallback) return {true, "crash"};
  return launcher.sysinfo_cache.with([](const std::optional<SystemInfo>& cached) -> GraphicsDecision {
    if (!cached) return {false, "unknown"};
    switch (sysinfo::classify(*cached).pc_class) {
      case sysinfo::PcClass::Weak:
        return {true, "weak"};
      case sysinfo::PcClass::Normal:
        return {false, "auto"};
      case sysinfo::PcClass::Unknown:
        break;
    }
    return {false, "unknown"};
  });
}

json::Sorted system_snapshot(Launcher& launcher) {
  json::Sorted system = launcher.sysinfo_cache.with([](const std::optional<SystemInfo>& cached) -> json::Sorted {
    if (!cached) return nullptr;
    const sysinfo::Classification classified = sysinfo::classify(*cached);
    return {{"class", sysinfo::pc_class_text(classified.pc_class)},
            {"info", sysinfo::system_info_json(*cached)},
            {"why", classified.reasons}};
  });
  const GraphicsDecision decision = effective_graphics_mode(launcher);
  const std::string mode = launcher.settings.with([](const Settings& s) { return s.graphicsMode; });
  const auto last_exit = launcher.last_exit.get();
  return {{"graphics", {{"compat", decision.compat}, {"mode", mode}, {"reason", decision.reason}}},
          {"lastExit", last_exit ? *last_exit : json::Sorted()},
          {"system", std::move(system)}};
}

}  // namespace cv::app
