/*
 * Drives the old installation's cleanup from stored state to a final status. A state already
 * marked done is published without a pass; otherwise passes run on the blocking pool, and only a
 * blocked one leads to a pause and another round. The status is kept in the launcher as well as
 * emitted, so a page that missed the event can still read it.
 */
#include "tasks/legacy_cleanup_task.hpp"

#include <exception>
#include <optional>

#include "legacy_cleanup/state.hpp"
#include "log.hpp"

namespace cv::app {
namespace {

using legacy_cleanup::CleanupOutcome;
using legacy_cleanup::CleanupStatus;

// Stores first, so a page that asks for the status on receiving the event gets the new one.
void publish(Shell& shell, Launcher& launcher, const CleanupStatus& status) {
  launcher.cleanup_status.set(status);
  shell.emit("legacy_cleanup", legacy_cleanup::cleanup_status_event(status));
}

// The pass on the blocking pool; none when it did not finish (it threw).
std::optional<Result<CleanupOutcome>> run_pass(App& app, const LegacyCleanupOptions& options,
                                               const legacy_cleanup::CleanupEnv& env) {
  auto job = app.runtime.run_blocking([pass = options.pass, env] { return pass(env); });
  try {
    // get() rethrows what the pass threw, which is how an exception becomes the empty result.
    return job.get();
  } catch (const std::exception& e) {
    log::line("launcher: legacy cleanup join error: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

void legacy_cleanup_task(App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop,
                         const LegacyCleanupOptions& options) {
  const std::string install_dir = launcher->settings.with([](const Settings& s) { return s.installDir; });
  const legacy_cleanup::CleanupEnv env = options.make_env(launcher->launcher_dir, install_dir);
  if (const auto state = legacy_cleanup::load_state(env); state.done) {
    publish(app.shell, *launcher, legacy_cleanup::status_from_state(state));
    return;
  }
  while (true) {
    // Only the state text changes: the freed bytes and the notice flag of an earlier blocked pass
    // stay visible during the retry. The returned copy is emitted outside the lock.
    const CleanupStatus running = launcher->cleanup_status.with([](CleanupStatus& s) {
      s.state = "running";
      return s;
    });
    app.shell.emit("legacy_cleanup", legacy_cleanup::cleanup_status_event(running));

    const auto outcome = run_pass(app, options, env);
    if (!outcome) return;  // the status stays "running"
    if (!*outcome) {
      log::line("launcher: legacy cleanup failed: {}", outcome->error().render());
      // A failed pass hands back no state, so the figures are read again from what is stored.
      const auto stored = legacy_cleanup::load_state(env);
      publish(app.shell, *launcher, {"idle", stored.freedBytes, stored.noticePending});
      return;
    }
    const legacy_cleanup::MigrationState& state = (*outcome)->state;
    switch ((*outcome)->kind) {
      case CleanupOutcome::Kind::Completed:
        publish(app.shell, *launcher, {"done", state.freedBytes, state.noticePending});
        return;
      case CleanupOutcome::Kind::AlreadyDone:
        publish(app.shell, *launcher, legacy_cleanup::status_from_state(state));
        return;
      case CleanupOutcome::Kind::Blocked:
        publish(app.shell, *launcher, {"blocked", state.freedBytes, state.noticePending});
        // The only path back to the top of the loop; the other outcomes return.
        if (!options.wait(kCleanupRetryInterval, stop)) return;
    }
  }
}

}  // namespace cv::app
