#pragma once
// The application handle that commands and background tasks get besides the shared state: the shell (window,
// events, dialogs) and the runtime they start further tasks on.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "shell.hpp"

namespace cv::app {

struct Launcher;

// The remote refresh with its usual options (refresh.cpp).
void refresh_remote_now(Launcher& launcher);

struct App {
  Shell& shell;
  Runtime& runtime;
  // The remote refresh that check_server and the install tasks run.
  std::function<void(Launcher&)> refresh = refresh_remote_now;
  // How long an install task waits for that refresh when a manifest of its channel is already held.
  std::chrono::milliseconds held_refresh_timeout{3000};
  // The program that hands a page to the player's browser, started with the address as its one argument.
  std::string url_opener = "xdg-open";
  // The configuration's window list; the setup creates the first.
  std::vector<WindowEntry> windows{WindowEntry{}};
};

}  // namespace cv::app
