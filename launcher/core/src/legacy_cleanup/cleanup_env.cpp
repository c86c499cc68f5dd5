/*
 * Gathers the paths the cleanup works with from the environment, the home folder and /proc into
 * one CleanupEnv. The home folder is resolved first because the XDG fallbacks and the default
 * install roots are built on it. The values are a snapshot: a later change to the environment does
 * not reach an existing object.
 */
#include "legacy_cleanup/cleanup_env.hpp"

#include <cstdlib>
#include <system_error>

#include "env.hpp"
#include "legacy_cleanup/paths.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// The path without its last component; none for the root alone, an empty path or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  // This is false for "/" and for an empty path. A bare name such as "data" gets past it but has
  // an empty parent, which the test below catches.
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> normal(const std::optional<fs::path>& path) {
  return path ? std::optional(normal_path(*path)) : std::nullopt;
}

// The XDG base folder `variable` when it is absolute, else `fallback` under the home folder.
std::optional<fs::path> user_dir(const char* variable, const std::optional<fs::path>& home, const fs::path& fallback) {
  // A relative or empty value is treated as if the variable were unset.
  if (const char* xdg = std::getenv(variable); xdg && fs::path(xdg).is_absolute()) return normal_path(xdg);
  if (home) return *home / fallback;
  return std::nullopt;
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  // The overload with an error code does not throw when the link cannot be read; the program is
  // then reported as absent.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

CleanupEnv CleanupEnv::from_system(const fs::path& state_dir, const fs::path& install_dir) {
  const std::optional<fs::path> home = normal(home_folder());
  const std::optional<fs::path> data_dir = user_dir("XDG_DATA_HOME", home, ".local/share");
  const char* appimage = std::getenv("APPIMAGE");
  const fs::path state = normal_path(state_dir);
  // With the state folder /u/data/app the config root is /u/data. The fallbacks matter when the
  // state folder has no usable parent, as with "/".
  return {.config_root = parent_of(state).value_or(data_dir.value_or(".")),
          .state_dir = state,
          .install_dir = normal_path(install_dir),
          .proc_root = "/proc",
          .home = home,
          .data_local_dir = data_dir,
          .data_dir = data_dir,
          .config_dir = user_dir("XDG_CONFIG_HOME", home, ".config"),
          .current_exe = normal(running_program()),
          .appimage = appimage ? std::optional(normal_path(appimage)) : std::nullopt};
}

// This root and the two below are built from the home folder alone, so a returned path need not
// exist.
std::optional<fs::path> CleanupEnv::default_old_game_root() const {
  return home ? std::optional(*home / "Games" / "CINDERVOX") : std::nullopt;
}

std::optional<fs::path> CleanupEnv::default_moltrix_root() const {
  return home ? std::optional(*home / "Games" / "MOLTRIX") : std::nullopt;
}

std::optional<fs::path> CleanupEnv::default_zorvan_root() const {
  return home ? std::optional(*home / "Games" / "ZORVAN") : std::nullopt;
}

}  // namespace cv::legacy_cleanup
