#pragma once
// The cindervox-launcher program: start-up, the window and its event loop, then a clean stop. Closing the window,
// restart_launcher, SIGTERM and SIGINT end the loop; every task is then asked to stop and waited for, so that an
// install keeps what it has on disk, and the process ends within a few seconds even if a request hangs.

#include <functional>
#include <memory>

#include "app.hpp"
#include "gtk_shell.hpp"
#include "setup.hpp"
#include "state.hpp"

namespace cv::shell {

// Called on the main thread once the window exists and the background tasks run.
using Started = std::function<void(GtkShell& shell, app::App& app, const std::shared_ptr<app::Launcher>& launcher)>;

// Runs the program with these background tasks to its end and gives the exit code (128 + the signal after SIGTERM
// or SIGINT).
int run_launcher(int argc, char** argv, const app::BackgroundTasks& tasks, const Started& started = {});

}  // namespace cv::shell
