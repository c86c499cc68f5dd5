#pragma once
// Problem reports. For now: the scrubbing of the home folder that every logged or sent text goes through.

#include <string>
#include <string_view>

namespace cv::report {

// Replaces the user's home folder by "~" (also in its form with "/" for "\"). Unchanged when no home folder
// is known or its path is 3 bytes or shorter.
std::string scrub(std::string_view text);

}  // namespace cv::report
