/*
 * Follows a started game to its end and decides what the launcher does next. watch_game waits for
 * the process, and on_game_ended decodes the status, records it, adjusts the settings and tells
 * the page. The flags it returns then choose between bringing the window back and closing the
 * launcher. Closing runs on a detached thread, first as a request to the shell and then by force.
 */
#include "tasks/game_watch.hpp"

#include <thread>

#include "commands/report_commands.hpp"
#include "detached.hpp"
#include "log.hpp"
#include "report.hpp"

namespace cv::app {
namespace {

// The parts of a raw wait status; a failed wait has none of them.
struct GameEnd {
  std::optional<std::int64_t> code{};
  std::optional<std::int32_t> signal{};
  bool crashed = false;
};

// Status 0 gives code 0 and no crash; 256 gives code 1 and a crash; 139 gives signal 11, as its
// low seven bits are 11, and no code. A failed wait counts as no crash.
GameEnd game_end(const Result<int>& wait) {
  if (!wait) return {};
  const int status = *wait;
  GameEnd end{.crashed = status != 0};
  if ((status & 0x7F) == 0) end.code = (status >> 8) & 0xFF;
  // The value 127 marks a stopped process rather than a signal that ended it, so it is left out.
  if (const int low = status & 0x7F; low >= 1 && low <= 126) end.signal = low;
  return end;
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : "None";
}

template <class T>
json::Sorted or_null(const std::optional<T>& value) {
  return value ? json::Sorted(*value) : json::Sorted();
}

// Only the end of the log is searched, and a log that is missing or unreadable counts as having no
// timeout.
bool game_log_has_timeout() {
  const auto path = report::game_log_path();
  if (!path) return false;
  const auto tail = report::tail_text(*path, kRelayCheckTail);
  return tail && tail->text.find(kNetTimeoutLine) != std::string::npos;
}

bool wants_relay_check(const Settings& s) { return s.route == "direct" && !s.relaySuggested; }

// The forced step runs only if the process is still alive when the second delay is over.
void exit_after_delay(Shell& shell, std::chrono::milliseconds request_delay, std::chrono::milliseconds force_delay,
                      const std::function<void()>& force_exit) {
  std::this_thread::sleep_for(request_delay);
  shell.exit(0);
  std::this_thread::sleep_for(force_delay);
  force_exit();
}

}  // namespace

GameEndFlags on_game_ended(App& app, const std::shared_ptr<Launcher>& launcher, const Result<int>& wait, bool compat,
                           bool start_failed) {
  const GameEnd end = game_end(wait);
  log::line("launcher: game ended code={} signal={} crashed={} compat={}", optional_text(end.code),
            optional_text(end.signal), end.crashed, compat);
  // Stored before the events go out, so a page that asks for the state on receiving one finds this
  // end.
  launcher->last_exit.set(json::Sorted{
      {"code", or_null(end.code)}, {"compat", compat}, {"crashed", end.crashed}, {"signal", or_null(end.signal)}});

  // The log is read without a lock; the conditions are tested again when the settings change.
  const bool timeout_seen = launcher->settings.with(wants_relay_check) && game_log_has_timeout();
  GameEndFlags flags{.crashed = end.crashed};
  launcher->settings.with([&](Settings& s) {
    if (end.crashed) {
      // The fallback is set only after a crash in automatic mode without compat, so a manual
      // choice is left alone. The chained assignment keeps flag and setting equal, and the flag
      // means "set by this end", not "in force".
      if (!compat && s.graphicsMode == "auto" && !s.crashFallback) s.crashFallback = flags.fallback = true;
      flags.crash_report = s.crashReports;
    }
    if (timeout_seen && wants_relay_check(s)) s.relaySuggested = flags.relay = true;
  });
  if (flags.relay) log::line("launcher: the game log has a network timeout: suggest the relay");
  // Saved once for both changes, and outside the lock that save_settings takes itself.
  if (flags.relay || flags.fallback) save_settings(*launcher);
  if (flags.relay) app.shell.emit("suggest_relay", "null");
  app.shell.emit("game", json::to_text(json::Sorted{{"code", or_null(end.code)},
                                                    {"crashed", end.crashed},
                                                    {"fallback", flags.fallback},
                                                    {"running", false},
                                                    {"startFailed", start_failed}}));
  // The job shares ownership of the launcher but only refers to `app`, which must therefore
  // outlive it.
  if (flags.crash_report) app.runtime.spawn([&app, launcher](std::stop_token) { crash_report_task(app, launcher); });
  return flags;
}

void watch_game(GameWatch watch) {
  const Result<int> wait = launch::wait_exit(watch.child.pid);
  // Cleared before on_game_ended tells the page that the game is no longer running, so the flag
  // and the event agree.
  watch.launcher->game_running.exchange(false);
  const GameEndFlags flags = on_game_ended(watch.app, watch.launcher, wait, watch.compat, false);
  Shell& shell = watch.app.shell;
  if (!watch.auto_close) {
    shell.unminimize_window();
  } else if (flags.crashed || flags.fallback || flags.relay) {
    log::line("launcher: game pid={} needs attention (crashed={} fallback={} relay={}); restoring launcher window",
              watch.pid, flags.crashed, flags.fallback, flags.relay);
    shell.show_window();
    shell.unminimize_window();
    shell.focus_window();
  } else {
    log::line("launcher: game pid={} exited cleanly; closing launcher (autoCloseOnLaunch=true)", watch.pid);
    // Flushed before the exit is set going, because the process may end at any moment afterwards.
    log::flush();
    close_launcher(watch.app);
  }
}

// Returns at once. Hiding the window first makes the launcher disappear for the player while the
// delays still run.
void close_launcher(App& app) {
  app.shell.hide_window();
  // The program keeps its shell until the process ends; the delays and the exit step are copied all the same,
  // so that the thread reads nothing of the application after the exit request.
  run_detached([&shell = app.shell, request = app.exit_request_delay, force = app.exit_force_delay,
                force_exit = app.force_exit] { exit_after_delay(shell, request, force, force_exit); });
}

}  // namespace cv::app
