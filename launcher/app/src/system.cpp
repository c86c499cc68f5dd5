/*
 * Gathers the machine's record once, caches it in the Launcher and derives the graphics decision
 * and the page's snapshot from it. system_info waits for the probe job on the blocking pool, and
 * the start-up task emits its event after that wait. The deciding and snapshot functions read only
 * the cache, so before a successful probe they report an unknown machine.
 */
#include "system.hpp"

#include <cmath>

#include "log.hpp"
#include "probe.hpp"

namespace cv::app {

SystemInfo system_info(App& app, Launcher& launcher) {
  // A job that failed, could not start or did not end normally leaves the cache as it was.
  try {
    // A probe that returns an error becomes the default record through value_or; one that throws
    // reaches the handler below. Neither result is cached.
    return app.runtime.run_blocking([&] { return collect_system_info_task(app, launcher); })
        .get()
        .value_or(SystemInfo{});
  } catch (const std::exception&) {
    return SystemInfo{};
  }
}

Result<SystemInfo> collect_system_info_task(App& app, Launcher& launcher) {
  // The cache is locked only for this copy and for the set at the end, not during the probe, so
  // calls that overlap may each probe and the last record stays.
  if (auto cached = launcher.sysinfo_cache.get()) return std::move(*cached);
  SystemInfo info = CV_TRY(sysinfo::collect(app.probe_tools));
  // The screens are added before the record is classified and cached, so later readers get them
  // too.
  info.screens = screen_summary(app.shell.monitors());
  const sysinfo::Classification classified = sysinfo::classify(info);
  log::line("launcher: system cpu={} threads={} ram={} MiB gpus={} os={} class={} {}", info.cpu, info.threads,
            info.ramMb, sysinfo::quoted_list(gpu_summary(info.gpus)), info.os,
            sysinfo::pc_class_name(classified.pc_class), sysinfo::quoted_list(classified.reasons));
  launcher.sysinfo_cache.set(info);
  return info;
}

void system_info_task(App& app, Launcher& launcher) {
  (void)system_info(app, launcher);
  app.shell.emit("system", "null");
}

// A 1920 by 1080 display with scale 1.3333 gives "1920x1080 @1.33".
std::vector<std::string> screen_summary(const std::vector<Display>& displays) {
  std::vector<std::string> out;
  for (const Display& d : displays)
    out.push_back(
        fmt::format("{}x{} @{}", std::llround(d.width), std::llround(d.height), std::round(d.scale * 100) / 100));
  return out;
}

std::vector<std::string> gpu_summary(const std::vector<Gpu>& gpus) {
  std::vector<std::string> out;
  for (const Gpu& gpu : gpus) {
    // An adapter with 8192 MiB and no known driver reads "name (Some(8192) MiB, None)".
    const std::string memory = gpu.memoryMb ? fmt::format("Some({})", *gpu.memoryMb) : "None";
    const std::string driver = gpu.driver ? fmt::format("Some({})", sysinfo::quoted(*gpu.driver)) : "None";
    out.push_back(fmt::format("{} ({} MiB, {})", gpu.name, memory, driver));
  }
  return out;
}

GraphicsDecision effective_graphics_mode(Launcher& launcher) {
  // Works on a copy, so the settings lock is already free when the cache is locked below.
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
  // Called after the cache lock is released, since it locks the same mutex itself.
  const GraphicsDecision decision = effective_graphics_mode(launcher);
  const std::string mode = launcher.settings.with([](const Settings& s) { return s.graphicsMode; });
  const auto last_exit = launcher.last_exit.get();
  return {{"graphics", {{"compat", decision.compat}, {"mode", mode}, {"reason", decision.reason}}},
          {"lastExit", last_exit ? *last_exit : json::Sorted()},
          {"system", std::move(system)}};
}

}  // namespace cv::app
