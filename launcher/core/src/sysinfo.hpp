#pragma once
// What the game is told on its command line. For now: squad join codes from the start-up arguments.

#include <optional>
#include <string>
#include <string_view>

namespace cv::sysinfo {

// A squad join code from one start-up argument ("--join-squad=CODE" or a join link), upper-cased, or none.
std::optional<std::string> parse_join_code(std::string_view argument);

}  // namespace cv::sysinfo
