/*
 * Sends the log to a file in a temporary folder and reads that file afresh on each query.
 */
#include "log_capture.hpp"

#include <sstream>

#include "log.hpp"

namespace cv::testkit {

LogCapture::LogCapture() { log::init(dir_ / "launcher.log"); }

std::vector<std::string> LogCapture::lines() const {
  std::istringstream in(read_text(dir_ / "launcher.log"));
  std::vector<std::string> out;
  // Cuts through the first space; without one, npos + 1 wraps to 0 and the whole line stays.
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace cv::testkit
