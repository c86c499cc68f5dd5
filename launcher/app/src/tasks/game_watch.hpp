#pragma once
// The end of a game: the thread that waits for a running game, the one handler that turns every game end into
// state (lastExit, crash fallback, relay suggestion, events, crash report), and the launcher closing itself.

#include <cstdint>
#include <memory>

#include "app.hpp"
#include "error.hpp"
#include "launch.hpp"
#include "state.hpp"

namespace cv::app {

// What the watcher thread owns; the program never frees the `app` it refers to.
struct GameWatch {
  App& app;
  std::shared_ptr<Launcher> launcher;
  launch::Child child;
  std::uint32_t pid = 0;
  bool compat = false;
  bool auto_close = false;
};

struct GameEndFlags {
  bool crashed = false;
  bool fallback = false;      // this end switched crashFallback on
  bool relay = false;         // this end switched relaySuggested on
  bool crash_report = false;  // a crash report was started
  bool operator==(const GameEndFlags&) const = default;
};

// The game log line that tells of a lost connection, and how much of the log's end is searched for it.
inline constexpr std::string_view kNetTimeoutLine = "[net] disconnected: Timeout";
inline constexpr std::uint64_t kRelayCheckTail = 262'144;

// Records and announces one game end; `wait` is the raw wait status or the failed wait.
GameEndFlags on_game_ended(App& app, const std::shared_ptr<Launcher>& launcher, const Result<int>& wait, bool compat,
                           bool start_failed);

// Body of the watcher thread: waits for the game, clears game_running, evaluates the end, then restores the
// window or, after a clean end with autoCloseOnLaunch, closes the launcher.
void watch_game(GameWatch watch);

// Hides the window and ends the application shortly after, from a detached thread.
void close_launcher(App& app);

}  // namespace cv::app
