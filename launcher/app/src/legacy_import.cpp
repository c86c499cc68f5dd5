/*
 * Runs the legacy config migration at start-up, copies the preferences it yields, if there are
 * any, over the current settings, and turns the cleanup state into the status that the caller
 * gets.
 */
#include "legacy_import.hpp"

#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/import.hpp"
#include "log.hpp"

namespace cv::app {
namespace {

// The tests ask whether a preference is present, not whether it is on: a present motion of false
// still turns motion off, while an absent one keeps the current setting.
void apply(const legacy_cleanup::LegacyPrefs& prefs, Settings& settings) {
  if (prefs.language) settings.language = *prefs.language;
  if (prefs.motion) settings.motion = *prefs.motion;
  if (prefs.limitMBps) settings.limitMBps = *prefs.limitMBps;
  if (prefs.autoCloseOnLaunch) settings.autoCloseOnLaunch = *prefs.autoCloseOnLaunch;
  if (prefs.graphicsMode) settings.graphicsMode = *prefs.graphicsMode;
  if (prefs.crashReports) settings.crashReports = *prefs.crashReports;
  if (prefs.route) settings.route = *prefs.route;
}

}  // namespace

LegacyImport import_legacy_settings(const std::filesystem::path& data_dir, Settings& settings, bool settings_exists) {
  const auto env = legacy_cleanup::CleanupEnv::from_system(data_dir, settings.installDir);
  auto outcome = legacy_cleanup::migrate_legacy_config(env, settings_exists);
  if (!outcome) {
    log::line("launcher: legacy config migration error: {}", outcome.error().render());
    // A failed outcome carries no state, so the status comes from a fresh load; legacy_read keeps
    // its default, false.
    return {.cleanup_status = legacy_cleanup::status_from_state(legacy_cleanup::load_state(env))};
  }
  if (outcome->prefs) apply(*outcome->prefs, settings);
  return {.legacy_read = outcome->parsed, .cleanup_status = legacy_cleanup::status_from_state(outcome->state)};
}

}  // namespace cv::app
