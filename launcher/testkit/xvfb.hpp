#pragma once
// A virtual X display for tests of real windows: Xvfb on a free display number, DISPLAY pointing at it while the
// object lives.

#include <sys/types.h>

#include <optional>
#include <string>

#include "testkit.hpp"

namespace cv::testkit {

class Xvfb {
 public:
  // Starts Xvfb with one screen of the given size; throws when it cannot start.
  Xvfb(int width, int height);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  const std::string& display() const { return display_; }
  // Whether the Xvfb program is on this machine.
  static bool available();

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<ScopedEnv> env_;
};

}  // namespace cv::testkit
