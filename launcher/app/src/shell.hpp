#pragma once
// Everything the application asks of the desktop shell: the window, the display, events to the page, the
// folder dialog, exit and restart. The GTK shell implements it for players; tests use a fake that records calls.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace cv::app {

// The application's one window as its configuration describes it.
struct WindowEntry {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "MOLTRIX";
  double width = 1280;
  double height = 760;
  bool center = true;
  bool resizable = false;
  bool decorations = false;
  std::uint8_t background[4] = {13, 17, 32, 255};
};

// A monitor in physical pixels and its scale factor.
struct Display {
  double width = 0;
  double height = 0;
  double scale = 1;
  bool operator==(const Display&) const = default;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Creates the window from its entry with the given inner size in logical points.
  virtual Status create_window(const WindowEntry& entry, double width, double height) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void minimize_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual void close_window() = 0;
  // Scales the page inside the window, so it keeps its design layout in a smaller window.
  virtual void set_page_zoom(double zoom) = 0;
  // None when the shell cannot tell.
  virtual std::optional<Display> primary_display() = 0;
  // Every monitor in the shell's order; empty when the shell cannot tell.
  virtual std::vector<Display> monitors() = 0;

  // Sends an event with its JSON payload to the page; any thread may call it.
  virtual void emit(std::string_view event, std::string payload_json) = 0;

  // The native folder dialog, starting in `start`; blocks until the player chooses (none when cancelled).
  virtual std::optional<std::filesystem::path> pick_folder(const std::filesystem::path& start) = 0;

  // Ends the application with its usual clean-up.
  virtual void exit(int code) = 0;
  // Starts the launcher's own program anew and ends this process.
  virtual void restart() = 0;
};

}  // namespace cv::app
