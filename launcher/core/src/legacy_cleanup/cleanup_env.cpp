#include "legacy_cleanup/cleanup_env.hpp"

#include <cstdlib>
#include <system_error>

#include "env.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// The path without its last component; none for the root alone, an empty path or a bare name.
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

std::optional<fs::path> user_data_dir(const std::optional<fs::path>& home) {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && fs::path(xdg).is_absolute()) return fs::path(xdg);
  if (home) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<fs::path> running_program() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

}  // namespace

CleanupEnv CleanupEnv::from_system(const fs::path& state_dir, const fs::path& install_dir) {
  const std::optional<fs::path> home = home_folder();
  const std::optional<fs::path> data_dir = user_data_dir(home);
  const char* appimage = std::getenv("APPIMAGE");
  return {.config_root = parent_of(state_dir).value_or(data_dir.value_or(".")),
          .state_dir = state_dir,
          .install_dir = install_dir,
          .proc_root = "/proc",
          .home = home,
          .data_local_dir = data_dir,
          .data_dir = data_dir,
          .current_exe = running_program(),
          .appimage = appimage ? std::optional<fs::path>(appimage) : std::nullopt};
}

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
