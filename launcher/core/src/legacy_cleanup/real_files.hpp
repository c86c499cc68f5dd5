#pragma once
// Reads of files the legacy cleanup trusts only as real entries: never through a symbolic link, never anything
// but a regular file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cv::legacy_cleanup {

// The whole content of `file` when it is a regular file and not a symbolic link; none otherwise or when it
// cannot be read.
std::optional<std::string> read_real_file(const std::filesystem::path& file);

// The same for the file `name` in `dir`, which must itself be a real folder, not a symbolic link.
std::optional<std::string> read_real_file_in(const std::filesystem::path& dir, std::string_view name);

}  // namespace cv::legacy_cleanup
