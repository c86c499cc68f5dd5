/*
 * Answers the page's requests for the state, for an install or repair, and for a server check.
 * Each passes the work to another function and turns the outcome into an Answer: null or the state
 * on success, an error text on failure.
 */
#include <atomic>
#include <chrono>

#include "command_bodies.hpp"
#include "install_tasks.hpp"
#include "log.hpp"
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
  // A successful answer within 500 ms leaves no line, so regular polling does not fill the log.
  if (const auto ms = ms_since(started); ms > 500 || !state)
    log::line("launcher: get_state {} ms ok={}", ms, state.has_value());
  if (!state) return std::unexpected(state.error().render());
  return std::move(*state);
}

Answer start_install_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair) {
  // The error of start_task is passed on unchanged, unlike that of get_state, which is rendered
  // first.
  if (auto started = start_task(app, launcher, repair); !started) return std::unexpected(started.error());
  return nullptr;
}

// The answer is null whatever the refresh finds; its outcome is not reported here.
Answer check_server(App& app, Launcher& launcher, std::stop_token stop) {
  app.refresh(launcher, stop);
  return nullptr;
}

}  // namespace cv::app
