#include <atomic>
#include <chrono>

#include "command_bodies.hpp"
#include "install_tasks.hpp"
#include "log.hpp"
#include "session_store.hpp"
#include "snapshot.hpp"

namespace cv::app {
namespace {

std::atomic<bool> g_ui_ready = false;

// Taken once, as early as the process can: get_state measures the front end's first answer from it.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

std::int64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

Answer get_state(App& app, Launcher& launcher, std::optional<std::uint64_t> news_rev) {
  const auto started = std::chrono::steady_clock::now();
  auto state = state_json(app, launcher, news_rev);
  if (!g_ui_ready.exchange(true)) log::line("launcher: ui ready {} ms", ms_since(g_process_start));
  if (const auto ms = ms_since(started); ms > 500 || !state)
    log::line("launcher: get_state {} ms ok={}", ms, state.has_value());
  if (!state) return std::unexpected(state.error().render());
  return std::move(*state);
}

Answer start_install_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair) {
  if (auto started = start_task(app, launcher, repair); !started) return std::unexpected(started.error());
  return nullptr;
}

Answer check_server(App& app, Launcher& launcher) {
  app.refresh(launcher);
  return nullptr;
}

// The game start itself comes with the game-launch module; until then play refuses as the Part's least form:
// busy or running first, then what is checked before a launch code is asked for.
Answer play(App&, Launcher& launcher) {
  {
    auto task = launcher.task_control.lock();
    if (launcher.task_control.locked_value()) return std::unexpected("busy");
  }
  bool expected = false;
  if (!launcher.game_running.compare_exchange_strong(expected, true)) return std::unexpected("running");
  const auto installed = installed_build(launcher);
  const bool signed_in = launcher.session.get().has_value();
  launcher.game_running.store(false);
  if (!installed) return std::unexpected("not-installed");
  if (installed->game != "moltrix") return std::unexpected("this build is not MOLTRIX");
  if (!signed_in) return std::unexpected("session-expired");
  log::line("launcher: play: starting the game is not available in this build");
  return std::unexpected("start-failed");
}

}  // namespace cv::app
