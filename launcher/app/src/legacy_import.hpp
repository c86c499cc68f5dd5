#pragma once
// Start-up's step into the legacy cleanup: taking over the older launcher's allowed settings and the cleanup
// status the launcher starts with.

#include <filesystem>

#include "legacy_cleanup/status.hpp"
#include "settings.hpp"

namespace cv::app {

struct LegacyImport {
  bool legacy_read = false;  // the older launcher's settings file was read
  legacy_cleanup::CleanupStatus cleanup_status{};
};

// Each preference taken from the older launcher replaces the setting of the same name in `settings`. A failed
// import is logged and leaves the settings alone.
LegacyImport import_legacy_settings(const std::filesystem::path& data_dir, Settings& settings, bool settings_exists);

}  // namespace cv::app
