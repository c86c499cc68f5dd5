#pragma once
// Putting a downloaded package in the running program's place. The package is the program file itself: one
// self-contained executable, so there is nothing to unpack and one rename replaces it atomically.

#include <filesystem>
#include <functional>
#include <string_view>

#include "error.hpp"

namespace cv::updater {

// Judges the bytes exactly as they were saved to disk.
using SavedCheck = std::function<Status(std::string_view saved)>;

// Saves `package` to "{program}.update" beside the program, hands the bytes read back from that file to
// `check`, and only when it passes gives the file the program's permission bits and renames it over the
// program. On any failure the saved file is removed and the program is left exactly as it was.
Status install_package(const std::filesystem::path& program, std::string_view package, const SavedCheck& check);

}  // namespace cv::updater
