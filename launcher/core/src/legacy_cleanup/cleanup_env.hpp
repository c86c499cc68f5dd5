#pragma once
// Where the legacy cleanup looks on this machine and what it must protect. Built afresh by each user.

#include <filesystem>
#include <optional>

namespace cv::legacy_cleanup {

struct CleanupEnv {
  std::filesystem::path config_root;  // the data folder's parent, where the older launcher kept its own folder
  std::filesystem::path state_dir;    // the launcher's data folder
  std::filesystem::path install_dir;  // the current install folder
  std::filesystem::path proc_root;    // the process table the running-game test reads
  std::optional<std::filesystem::path> home{};
  std::optional<std::filesystem::path> data_local_dir{};
  std::optional<std::filesystem::path> data_dir{};
  std::optional<std::filesystem::path> config_dir{};  // the user's configuration folder, where mimeapps.list lives
  std::optional<std::filesystem::path> current_exe{};
  std::optional<std::filesystem::path> appimage{};  // APPIMAGE, unprefixed and raw

  // The config root is the data folder's parent, else the per-user data folder ($XDG_DATA_HOME when absolute,
  // else ~/.local/share), else "."; the configuration folder is $XDG_CONFIG_HOME when absolute, else ~/.config.
  // Every path is normalised. Whatever the system cannot tell stays absent. Never fails.
  static CleanupEnv from_system(const std::filesystem::path& state_dir, const std::filesystem::path& install_dir);

  // Install roots under the home folder, absent without one: where the older launcher installed its game, and
  // the defaults of this product and of the oldest one, which stay protected.
  std::optional<std::filesystem::path> default_old_game_root() const;
  std::optional<std::filesystem::path> default_moltrix_root() const;
  std::optional<std::filesystem::path> default_zorvan_root() const;
};

}  // namespace cv::legacy_cleanup
