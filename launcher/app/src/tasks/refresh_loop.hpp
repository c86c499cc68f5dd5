#pragma once
// The background task that keeps the remote data fresh for the life of the application: one refresh at start-up,
// the one "remote" event, then a refresh every minute, or every 10 seconds while a channel's manifest is missing,
// none while an install task or the game runs.

#include <chrono>
#include <memory>
#include <stop_token>

#include "net/clock.hpp"
#include "tasks/refresh.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace cv::app {

inline constexpr std::chrono::seconds kRefreshInterval{60};
inline constexpr std::chrono::seconds kManifestRetryInterval{10};

struct RefreshLoopOptions {
  // The refreshes' own settings; their stop is the loop's.
  RefreshOptions refresh{};
  // The pause between two refreshes; false when the loop is to end.
  net::Sleep wait = net::sleep_for;
};

// Runs until `stop` is requested.
void remote_refresh_loop(Shell& shell, std::shared_ptr<Launcher> launcher, std::stop_token stop,
                         RefreshLoopOptions options = {});

}  // namespace cv::app
