#pragma once
// The script the shell injects into every load of the page before the page's own scripts: the global `cvShell`
// through which the page calls commands, hears events and moves, minimises or closes its window.

#include <string_view>

namespace cv::shell {

// The name of the script message handler the bridge posts to.
inline constexpr std::string_view kMessageHandler = "cvShell";

std::string_view bridge_script();

}  // namespace cv::shell
