#pragma once
// Semantic versions (2.0.0 rules, strict: no "v" prefix, no leading zeros, no empty identifiers).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace cv::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build metadata identifiers, in order
};

Result<Version> parse_version(std::string_view text);

// The canonical text: "1.2.3", "1.2.3-rc.1+build.5".
std::string to_string(const Version& version);

}  // namespace cv::updater
