#pragma once
// The background task of every start that runs the legacy cleanup until it is done, tries again every few
// seconds while the old game runs, and keeps `cleanup_status` and the page ("legacy_cleanup") told.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>

#include "app.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/pass.hpp"
#include "net/clock.hpp"
#include "state.hpp"

namespace cv::app {

inline constexpr std::chrono::seconds kCleanupRetryInterval{5};

struct LegacyCleanupOptions {
  // The pause before the next pass while the old game runs; false when the task is to end.
  net::Sleep wait = net::sleep_for;
  // Where the cleanup looks, from the data folder and the install folder.
  std::function<legacy_cleanup::CleanupEnv(const std::filesystem::path& state_dir,
                                           const std::filesystem::path& install_dir)>
      make_env = legacy_cleanup::CleanupEnv::from_system;
  // One pass; it runs on the blocking pool.
  std::function<Result<legacy_cleanup::CleanupOutcome>(const legacy_cleanup::CleanupEnv&)> pass =
      legacy_cleanup::run_cleanup_once;
};

// Ends once a pass has completed, found the work done or failed, or when `stop` is requested during a pause.
void legacy_cleanup_task(App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop,
                         const LegacyCleanupOptions& options = {});

}  // namespace cv::app
