#pragma once
// Problem reports. For now: the scrubbing of the home folder that every logged or sent text goes through.

#include <optional>
#include <string>
#include <string_view>

namespace cv::report {

// HOME when it is set and not empty, else the current user's home folder from the user database.
std::optional<std::string> home_folder();

// Replaces the user's home folder by "~" (also in its form with "/" for "\"). Unchanged when no home folder
// is known or its path is 3 bytes or shorter.
std::string scrub(std::string_view text);

}  // namespace cv::report
