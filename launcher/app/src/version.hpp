#pragma once
#include <string_view>

namespace cv::app {
// The launcher's own version.
inline constexpr std::string_view kLauncherVersion = "1.3.2";
}  // namespace cv::app
