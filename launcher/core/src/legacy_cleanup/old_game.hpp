#pragma once
// Whether the old game runs: the cleanup waits rather than pull files from under it.

#include <cstdint>
#include <filesystem>

namespace cv::legacy_cleanup {

// True when a process other than `own_pid` in the process table under `proc_root` runs the old game's program,
// judged by its exe link or else by the first word of its command line. False without a readable table.
bool is_cindervox_running_in_proc(const std::filesystem::path& proc_root, std::uint32_t own_pid);

}  // namespace cv::legacy_cleanup
