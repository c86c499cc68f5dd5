/*
 * Answers three requests from the page: the whole state, a news item marked as read, and the
 * clean-up notice dismissed. The last two change the shared Launcher under the lock of the part
 * concerned, do their disk work outside that lock and answer null whatever happened.
 */
#include <algorithm>
#include <atomic>
#include <chrono>

#include "command_bodies.hpp"
#include "legacy_cleanup/state.hpp"
#include "log.hpp"
#include "snapshot.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

std::atomic<bool> g_ui_ready = false;

// Taken once, as early as the process can: get_state measures the front end's first answer from it.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Answer get_state(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev) {
  const auto started = std::chrono::steady_clock::now();
  auto state = state_json(app, launcher, news_rev);
  // exchange gives the previous value, so only the first call logs this, even when several arrive
  // together or the state failed.
  if (!g_ui_ready.exchange(true)) log::line("launcher: ui ready {} ms", ms_since(g_process_start));
  if (const auto ms = ms_since(started); ms > 500 || !state)
    log::line("launcher: get_state {} ms ok={}", ms, state.has_value());
  if (!state) return std::unexpected(state.error().render());
  return std::move(*state);
}

Answer mark_news_read(Launcher& launcher, const std::string& id) {
  constexpr std::size_t kMaxIdBytes = 128, kMaxIds = 100;
  const std::string trimmed(trim_ws(id));
  if (trimmed.empty() || trimmed.size() > kMaxIdBytes) return nullptr;
  // The lambda only reports whether the id was new. Saving has to wait until the lock is released,
  // because save_settings locks the same mutex to copy the settings.
  const bool added = launcher.settings.with([&](Settings& s) {
    auto& ids = s.readNewsIds;
    if (std::ranges::find(ids, trimmed) != ids.end()) return false;
    ids.push_back(trimmed);
    // Ids are appended, so the oldest stand first: with 101 of them the first is erased and the
    // newest 100 remain.
    if (ids.size() > kMaxIds) ids.erase(ids.begin(), ids.end() - kMaxIds);
    return true;
  });
  if (added) save_settings(launcher);
  return nullptr;
}

Answer ack_legacy_cleanup_notice(Launcher& launcher) {
  const std::string install_dir = launcher.settings.with([](const Settings& s) { return s.installDir; });
  // A state that cannot be saved still loses the notice here; the next start shows it again.
  (void)legacy_cleanup::acknowledge_notice(legacy_cleanup::CleanupEnv::from_system(launcher.launcher_dir, install_dir));
  launcher.cleanup_status.with([](legacy_cleanup::CleanupStatus& s) { s.noticePending = false; });
  return nullptr;
}

}  // namespace cv::app
