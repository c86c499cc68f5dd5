#pragma once
// The player's settings and settings.json. Read once at start-up; afterwards the record in memory is the truth
// and the file is only written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"

namespace cv::app {

// The graphics mode and the network route of a player who has not chosen one.
std::string default_graphics_mode();
std::string default_route();

struct Settings {
  std::string installDir;  // each channel is installed in a subfolder named after it
  std::uint64_t limitMBps = 0;
  std::string language = "ru";
  std::string channel = "playtest";
  bool remember = true;
  bool motion = true;
  bool autoCloseOnLaunch = true;
  std::string lastVersion;
  std::string graphicsMode = default_graphics_mode();
  bool crashReports = false;
  bool crashFallback = false;
  std::string route = default_route();
  bool relaySuggested = false;
  std::vector<std::string> readNewsIds;
  bool operator==(const Settings&) const = default;

  // What a player without a usable settings.json starts with; installDir is empty when there is no default.
  static Settings fresh();
};

// ~/Games/MOLTRIX (./MOLTRIX without a home folder), or why there is none: installDir is kept as text.
std::expected<std::string, std::string> default_install_dir();
// "playtest" or "stable": the only channels the launcher installs.
bool is_known_channel(std::string_view channel);

// Fields by key (or by position in the array form); a channel that is not known reads as the fresh one.
Result<Settings> settings_from_json(std::string_view text);
// Pretty JSON, the 14 keys in declared order; fails only for an installDir that is not valid UTF-8.
Result<std::string> settings_to_json(const Settings& settings);
// Writes settings.json in `dir` through a temporary file, so a crash never leaves a half-written file.
Status write_settings_file(const std::filesystem::path& dir, const Settings& settings);
// The fields the page shows, by key; text that is not valid UTF-8 is shown with replacement characters.
json::Sorted settings_page_json(const Settings& settings);

}  // namespace cv::app
