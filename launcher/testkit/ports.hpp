#pragma once
// Loopback addresses where nothing listens, for tests of unreachable servers.

#include <cstdint>
#include <string>

namespace cv::testkit {

// A loopback TCP port that was free a moment ago, so connecting to it is refused.
std::uint16_t refused_port();
// "https://127.0.0.1:{refused_port()}"
std::string refused_base();

}  // namespace cv::testkit
