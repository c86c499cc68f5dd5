#pragma once
// What every logged, shown or sent text goes through, so that no log line, page or report names the player's
// home folder or a server: the home folder written as "~", the built-in servers by their labels and other IPv4
// addresses as "<ip>".

#include <filesystem>
#include <string>
#include <string_view>

namespace cv::redact {

// Replaces the user's home folder by "~" (also in its form with "/" for "\"). Unchanged when no home folder
// is known or its path is 3 bytes or shorter.
std::string scrub(std::string_view text);

// The text with the built-in server bases and hosts replaced by their labels and other IPv4 addresses (not
// 127.x) by "<ip>". LOG_URLS set to exactly "1" turns masking off.
std::string mask(std::string_view text);

// A path as the player may be shown it or a log line may name it: scrubbed.
std::string shown_path(const std::filesystem::path& path);

}  // namespace cv::redact
