#pragma once
// The one-time import of the older launcher's settings: a short allow-list of preferences, taken only while
// this launcher has no settings of its own, and the older launcher's install folder as a place to clean up.

#include <cstdint>
#include <optional>
#include <string>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/state.hpp"

namespace cv::legacy_cleanup {

// Each field is present only when the older file held one of its accepted values.
struct LegacyPrefs {
  std::optional<std::string> language{};  // "ru" or "en"
  std::optional<bool> motion{};
  std::optional<std::uint64_t> limitMBps{};
  std::optional<bool> autoCloseOnLaunch{};
  std::optional<std::string> graphicsMode{};  // "compat", "auto" or "full"
  std::optional<bool> crashReports{};
  std::optional<std::string> route{};  // "relay" or "direct"
  bool operator==(const LegacyPrefs&) const = default;
};

struct MigrationOutcome {
  std::optional<LegacyPrefs> prefs{};
  MigrationState state{};  // as saved
  bool parsed = false;     // the older settings file was read and parsed at this call
};

// Reads cindervox-launcher/settings.json under the config root, both real entries, once per state file; marks
// the import done whatever it finds. The only error is that of saving the state.
Result<MigrationOutcome> migrate_legacy_config(const CleanupEnv& env, bool settings_exists);

}  // namespace cv::legacy_cleanup
