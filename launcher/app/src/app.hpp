#pragma once
// The application handle that commands and background tasks get besides the shared state: the shell (window,
// events, dialogs) and the runtime they start further tasks on.

#include "runtime.hpp"
#include "shell.hpp"

namespace cv::app {

struct App {
  Shell& shell;
  Runtime& runtime;
};

}  // namespace cv::app
