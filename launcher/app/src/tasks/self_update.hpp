#pragma once
// Self-update: once per start, ask the update feed for another version of the launcher and install it in
// place; the new version runs from the next start. Told to the front end by "launcher_updating" and
// "launcher_updated", failures only to the log.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

#include "error.hpp"
#include "net/clock.hpp"
#include "shell.hpp"
#include "updater/updater.hpp"
#include "updater_config.hpp"

namespace cv::app {

// The updater's GET on the launcher's general client, so it reaches only servers with the pinned certificate: the
// whole body of a successful answer; a failed request, an error status, more than `cap` bytes or `stop` fails.
Result<updater::Fetch> pinned_client_fetch(std::stop_token stop = {});

// Limits of the package download. A package of hundreds of MiB on a slow line takes many minutes, so it has no
// whole-request time: it ends when the server stalls, the size cap is passed or the launcher stops.
struct PackageLimits {
  std::chrono::nanoseconds answer_stall = std::chrono::seconds(30);
  std::chrono::nanoseconds body_stall = std::chrono::seconds(30);
  std::shared_ptr<const net::Clock> clock = net::real_clock();
};

// The updater's package download on the pinned TLS configuration, within `limits`; `stop` ends it.
Result<updater::Download> pinned_client_download(std::stop_token stop = {}, PackageLimits limits = {});

// What self_update needs of the application besides the shell.
struct SelfUpdateSetup {
  // Build the updater's fetch and download on the pinned-TLS client configuration; fail when that cannot be made.
  std::function<Result<updater::Fetch>()> pinned_fetch = [] { return pinned_client_fetch(); };
  std::function<Result<updater::Download>()> pinned_download = [] { return pinned_client_download(); };
  updater::UpdaterConfig config = updater_config();
  // The program to replace; the running program when unset.
  std::optional<std::filesystem::path> program;
};

// The updater's comparator: true unless the release's version equals the running one in all five fields.
bool version_differs(const updater::Version& current, const updater::Release& release);

// One run; its outcome is told only by the two events and the two log lines. Blocks until it has ended.
void self_update(Shell& shell, const SelfUpdateSetup& setup);

// The background task of every start: one run with the application's configuration; `stop` ends its requests.
void self_update_task(Shell& shell, std::stop_token stop);

}  // namespace cv::app
