#pragma once
// Points the launcher log at a fresh temporary file for one test and reads back its lines.

#include <string>
#include <vector>

#include "testkit.hpp"

namespace cv::testkit {

class LogCapture {
 public:
  LogCapture();
  // The lines written since, each without its time stamp.
  std::vector<std::string> lines() const;
  // Whether some line contains `text`.
  bool contains(std::string_view text) const;

 private:
  TempDir dir_;
};

}  // namespace cv::testkit
