#pragma once
// A user's folders in a temporary folder for the legacy cleanup's tests: a home, the launcher's data folder, a
// process table of its own, and helpers that lay out old installs and fake running processes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy_cleanup/cleanup_env.hpp"
#include "testkit.hpp"

namespace cv::testkit {

class LegacyHome {
 public:
  // One installed file: its manifest path and content.
  using File = std::pair<std::string, std::string>;

  LegacyHome();

  std::filesystem::path operator/(std::string_view rel) const { return home / rel; }

  // The old default install root, ~/Games/CINDERVOX.
  std::filesystem::path old_root() const { return home / "Games" / "CINDERVOX"; }

  // Writes `files` into `folder` and a .cvl/installed.json listing them with the old game's program `exe`
  // (also written when not empty).
  void old_install(const std::filesystem::path& folder, const std::vector<File>& files,
                   std::string_view exe = "CINDERVOX.x86_64") const;
  // The manifest text old_install writes.
  static std::string manifest_json(const std::vector<File>& files, std::string_view exe);

  // A process in the fake process table: an exe link to `exe` when given, and a command line.
  void fake_process(std::uint32_t pid, const std::optional<std::string>& exe, std::string_view cmdline) const;

  TempDir dir;
  std::filesystem::path home = dir / "home";
  legacy_cleanup::CleanupEnv env;
};

}  // namespace cv::testkit
