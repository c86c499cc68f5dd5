#pragma once
// The cindervox-launcher program: start-up, the window and its event loop, then a clean stop. Closing the window,
// restart_launcher, SIGTERM and SIGINT end the loop; every task is then asked to stop and waited for, so that an
// install keeps what it has on disk, and the process ends within a few seconds even if a request hangs.

#include "setup.hpp"

namespace cv::shell {

// Runs the program with these background tasks to its end and gives the exit code (128 + the signal after SIGTERM
// or SIGINT).
int run_launcher(int argc, char** argv, const app::BackgroundTasks& tasks);

}  // namespace cv::shell
