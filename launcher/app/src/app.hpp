#pragma once
// The application handle that commands and background tasks get besides the shared state: the shell (window,
// events, dialogs) and the runtime they start further tasks on.

#include <chrono>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "probe.hpp"
#include "runtime.hpp"
#include "shell.hpp"

namespace cv::app {

struct Launcher;

// The remote refresh with its usual options (tasks/refresh.cpp); `stop` abandons it.
void refresh_remote_now(Launcher& launcher, std::stop_token stop);

struct App {
  Shell& shell;
  Runtime& runtime;
  // The remote refresh that check_server and the install tasks run.
  std::function<void(Launcher&, std::stop_token)> refresh = refresh_remote_now;
  // How long an install task waits for that refresh when a manifest of its channel is already held.
  std::chrono::milliseconds held_refresh_timeout{3000};
  // The program that hands a page to the player's browser, started with the address as its one argument.
  std::string url_opener = "xdg-open";
  // How long a started game is watched before it counts as running.
  std::chrono::milliseconds startup_window{250};
  // When the launcher closes itself after a game start: the pause before the exit request, the grace the
  // request gets, and the hard end of the process after it.
  std::chrono::milliseconds exit_request_delay{60};
  std::chrono::milliseconds exit_force_delay{1500};
  std::function<void()> force_exit = [] { std::_Exit(0); };
  // How the machine probe runs the system's tools.
  sysinfo::ToolOptions probe_tools{};
  // The configuration's window list; the setup creates the first.
  std::vector<WindowEntry> windows{WindowEntry{}};
};

}  // namespace cv::app
