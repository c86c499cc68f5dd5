/*
 * Converts the download limit to bytes and saves the settings under their file lock.
 */
#include "state.hpp"

namespace cv::app {

// A limit of 5 gives 5 << 20 = 5242880.
std::uint64_t rate_from_mbps(std::uint64_t mbps) { return mbps > (UINT64_MAX >> 20) ? UINT64_MAX : mbps << 20; }

void save_settings(Launcher& launcher) {
  std::lock_guard file(launcher.settings_file);
  (void)write_settings_file(launcher.launcher_dir, launcher.settings.get());
}

}  // namespace cv::app
