#pragma once
// What the old product left outside its installs: the old game's user data, the older launcher's desktop
// entries with the AppImages they start, and its URL scheme in mimeapps.list files.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"

namespace cv::legacy_cleanup {

// Removes the old game's user data folder (godot/app_userdata/CINDERVOX under the data folder) when it and the
// folders above it up to the data folder are real folders. The bytes freed; never fails.
std::uint64_t cleanup_userdata(const CleanupEnv& env);

// Removes the desktop entries named after the older launcher with the old AppImages they start (never this
// launcher's own program or anything under a MOLTRIX or ZORVAN folder), then the old URL scheme from both
// mimeapps.list files. The bytes freed; never fails.
std::uint64_t cleanup_linux_leftovers(const CleanupEnv& env);

// Drops the lines that map the old URL scheme from a real mimeapps.list; writes only when one was dropped.
Status strip_scheme_handler(const std::filesystem::path& file);

// The program word at the start of a desktop entry's Exec value, with the quotes and backslashes of a shell
// word taken off.
std::string exec_first_word(std::string_view value);

}  // namespace cv::legacy_cleanup
