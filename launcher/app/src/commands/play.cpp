/*
 * Starts the installed game and sees it through its first moments. play claims game_running,
 * checks the installed manifest, fetches a launch code from the server, builds the arguments and
 * environment, spawns the program and watches it briefly. A failed or already finished start gives
 * the flag back; a running game is handed to a watcher thread and the flag stays set. Failures
 * reach the page as short texts, with details of the start itself in the log. Settings, session
 * and join code are shared, so their values are copied out before the slow calls.
 */
#include "commands/play.hpp"

#include "api.hpp"
#include "detached.hpp"
#include "launch.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "session_store.hpp"
#include "sysinfo.hpp"
#include "system.hpp"
#include "tasks/game_watch.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

constexpr std::string_view kProduct = "moltrix";

// Clears game_running when a start ends without a running game (also when the task is dropped).
class GameRunningGuard {
 public:
  explicit GameRunningGuard(Launcher& launcher) : launcher_(launcher) {}
  ~GameRunningGuard() { release(); }
  GameRunningGuard(const GameRunningGuard&) = delete;
  GameRunningGuard& operator=(const GameRunningGuard&) = delete;
  void disarm() { armed_ = false; }
  void release() {
    // The exchange makes a second release do nothing: after an explicit release in play, the
    // destructor can't clear a flag that a newer start has set meanwhile.
    if (std::exchange(armed_, false)) launcher_.game_running.exchange(false);
  }

 private:
  Launcher& launcher_;
  bool armed_ = true;
};

// Refused while a task is recorded or a game runs; otherwise the game counts as running from here on. Both
// are decided under the task lock, which begin_task holds too.
std::optional<std::string> claim_start(Launcher& launcher) {
  auto task = launcher.task_control.hold();
  if (*task) return "busy";
  bool expected = false;
  if (!launcher.game_running.compare_exchange_strong(expected, true)) return "running";
  return std::nullopt;
}

// The launch code, or the short code of the failure; a refused token signs the player out.
std::expected<std::string, std::string> request_launch_code(Launcher& launcher) {
  const auto token = launcher.session.with(
      [](const std::optional<Session>& session) { return session ? std::optional(session->token) : std::nullopt; });
  if (!token) return std::unexpected("session-expired");
  const auto [base, client] = api_context(launcher);
  auto code = api::api_post(client, base, "/auth/launch", json::Ordered::object(), *token, read_launch_code);
  if (code) return std::move(*code);
  std::string error(code.error().code().value_or("network"));
  // With either code the token is of no more use, so the session is dropped, that state is saved,
  // and the page sees the single code session-expired. Other errors, such as network when the
  // failure carries no code, leave the player signed in.
  if (error == "bad-credentials" || error == "session-expired") {
    launcher.session.set(std::nullopt);
    save_session(launcher);
    return std::unexpected("session-expired");
  }
  return std::unexpected(std::move(error));
}

// What the start needs once the launch code is known.
struct Start {
  launch::LaunchSpec spec;
  bool compat = false;
  std::optional<std::string> join;
};

Start prepare_start(App& app, Launcher& launcher, std::filesystem::path program, std::filesystem::path install_dir,
                    const std::string& launch_code) {
  (void)system_info(app, launcher);
  const GraphicsDecision decision = effective_graphics_mode(launcher);
  const std::optional<std::string> host =
      uses_relay_route(launcher) ? std::optional(launcher.endpoints.relay_host) : std::nullopt;
  // Copied, not taken: the code stays pending until the start has gone through, so a failed start
  // leaves it for the next try.
  std::optional<std::string> join = launcher.pending_join_code.get();
  std::vector<std::string> args = launch::game_args_with_join(decision.compat, host, join, env_var("GAME_ARGS"));
  const std::string api = uses_relay_route(launcher) ? launcher.endpoints.relay_api : launcher.endpoints.api;
  log::line("launcher: start {} compat={} ({}) api={} args={}", redact::shown_path(program), decision.compat,
            decision.reason, api, sysinfo::quoted_list(args));
  return {.spec = {.exe = std::move(program),
                   .cwd = std::move(install_dir),
                   .args = std::move(args),
                   .env = launch::game_env(launch_code, api)},
          .compat = decision.compat,
          .join = std::move(join)};
}

// The first moments of the game on the blocking pool; none (logged) when the check itself fails.
std::optional<launch::StartupOutcome> check_startup(App& app, const launch::Child& child) {
  auto check = app.runtime.run_blocking(
      [child, window = app.startup_window] { return launch::wait_startup_health(child, window); });
  try {
    // get blocks this task until the check ends and rethrows what the check threw, hence the
    // catch; an error result is logged separately.
    auto outcome = check.get();
    if (outcome) return std::move(*outcome);
    log::line("launcher: startup check failed for pid={}: {}", child.pid, outcome.error().render());
  } catch (const std::exception& e) {
    log::line("launcher: startup check join error: {}", e.what());
  }
  return std::nullopt;
}

// The game runs: tell the page, step the window aside and wait for the end on a thread of its own.
void hand_to_watcher(App& app, const std::shared_ptr<Launcher>& shared, const launch::Child& child, bool compat,
                     bool auto_close) {
  const auto pid = static_cast<std::uint32_t>(child.pid);
  app.shell.emit("game", R"({"running":true})");
  if (auto_close) {
    app.shell.hide_window();
    log::line("launcher: game pid={} running; hiding launcher and watching exit (autoCloseOnLaunch=true)", pid);
    log::flush();
  } else {
    app.shell.minimize_window();
  }
  if (!run_detached([watch = GameWatch{app, shared, child, pid, compat, auto_close}] { watch_game(watch); })) {
    // Nothing can tell when this game ends: let the player start again rather than lock play for the run.
    log::line("launcher: game pid={} cannot be watched", pid);
    // The guard in play is already disarmed at this point, so the flag has to be cleared here.
    shared->game_running.exchange(false);
    app.shell.show_window();
    app.shell.unminimize_window();
  }
}

}  // namespace

Result<std::string> read_launch_code(const json::Value& value) {
  // A value that doesn't open as this record returns early through CV_TRY as an error; the 0 below
  // is the index of code in the key list.
  const auto record = CV_TRY(json::Record::open(value, "R", {"code"}));
  return record.required(0, json::read_string);
}

void clear_pending_join_code(Launcher& launcher, const std::optional<std::string>& used) {
  if (!used) return;
  launcher.pending_join_code.with([&](std::optional<std::string>& pending) {
    // Only the code this start used is removed, compared under the lock: if the start used A and B
    // came in meanwhile, B stays pending.
    if (pending == used) pending.reset();
  });
}

Answer play(App& app, const std::shared_ptr<Launcher>& shared) {
  Launcher& launcher = *shared;
  if (auto refused = claim_start(launcher)) return std::unexpected(std::move(*refused));
  // From here each early return gives game_running back through the guard. It must come after the
  // claim, or a refused start would clear the flag of the game that holds it.
  GameRunningGuard guard(launcher);
  const auto [channel, auto_close] =
      launcher.settings.with([](const Settings& s) { return std::pair(s.channel, s.autoCloseOnLaunch); });
  const install::InstallFolder folder = install_folder(launcher, channel);
  const std::optional<Manifest> manifest = folder.installed();
  if (!manifest) return std::unexpected("not-installed");
  if (manifest->game != kProduct) return std::unexpected("this build is not MOLTRIX");
  auto launch_code = request_launch_code(launcher);
  if (!launch_code) return std::unexpected(std::move(launch_code.error()));

  Start start = prepare_start(app, launcher, folder.root / manifest->exe, folder.root, *launch_code);
  const Status program = launch::check_program(folder.root, manifest->exe);
  // The program check decides whether anything is spawned; its error takes the place of the
  // spawn's, and both are answered as start-failed.
  const Result<launch::Child> child = program ? launch::spawn_detached(start.spec) : fail(program.error());
  if (!child) {
    log::line("launcher: start {}: {}", redact::shown_path(start.spec.exe), child.error().render());
    return std::unexpected("start-failed");
  }
  const auto pid = static_cast<std::uint32_t>(child->pid);

  const auto outcome = check_startup(app, *child);
  if (!outcome) return std::unexpected("start-failed");
  switch (outcome->kind) {
    case launch::StartupOutcome::ExitedWithError:
      log::line("launcher: game pid={} exited immediately with error ({}); keeping launcher open", pid,
                launch::exit_status_text(outcome->status));
      // The game is over, so the flag is cleared before on_game_ended runs. The join code isn't
      // cleared on this path and stays for the next start.
      guard.release();
      on_game_ended(app, shared, outcome->status, start.compat, true);
      return std::unexpected("start-failed");
    case launch::StartupOutcome::ExitedCleanly: {
      clear_pending_join_code(launcher, start.join);
      guard.release();
      const GameEndFlags flags = on_game_ended(app, shared, 0, start.compat, false);
      // The launcher closes only when the end raised none of these flags; with one of them set it
      // stays open even if autoCloseOnLaunch is on.
      if (!flags.crashed && !flags.fallback && !flags.relay && auto_close) {
        log::line("launcher: game pid={} handed off cleanly ({}); closing launcher (autoCloseOnLaunch=true)", pid,
                  launch::exit_status_text(0));
        log::flush();
        close_launcher(app);
      }
      return nullptr;
    }
    case launch::StartupOutcome::Running:
      break;
  }
  clear_pending_join_code(launcher, start.join);
  // The game is still running, so the flag must outlast this function; without this the destructor
  // would clear it and a second start would be let in.
  guard.disarm();
  hand_to_watcher(app, shared, outcome->child, start.compat, auto_close);
  return nullptr;
}

}  // namespace cv::app
