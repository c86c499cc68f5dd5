/*
 * Runs an install or a repair in the background, one at a time. start_task checks the folder,
 * claims the slot in Launcher::task_control through begin_task and spawns a worker, which gets a
 * manifest, locks the install folder, does the file work and emits "task_done". The Control in the
 * slot is shared with that worker and carries cancellation into its steps. Failures travel up as
 * Result values until task_failure turns them into an event payload. end_task runs before the
 * event goes out, so a page that reacts to "task_done" finds the slot free.
 */
#include "tasks/install_tasks.hpp"

#include <future>

#include "install/file_mode.hpp"
#include "install/lock.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "install/ticker.hpp"
#include "log.hpp"
#include "session_store.hpp"

namespace cv::app {
namespace {

constexpr std::chrono::milliseconds kProgressThrottle{120};

// What the last emitted report looked like. Copies of one callback share a single Throttle through
// a shared_ptr, so they are throttled together, and the mutex lets reports come from different
// threads.
struct Throttle {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;
  std::string kind;
  bool paused = false;
};

// A total of 0 counts as unknown, not as complete; without that check 0 of 0 bytes would pass the
// throttle every time.
bool is_done(const Progress& p) { return p.total_bytes > 0 && p.done_bytes >= p.total_bytes; }

// The manifest to install: refreshed first (briefly when one is held), then a copy of the held one.
Result<Manifest> task_manifest(App& app, const std::shared_ptr<Launcher>& launcher, const Control& control,
                               const std::string& channel) {
  if (control.cancelled()) return fail(install::cancelled_error());
  // Read before the refresh starts, because it decides how long the task may wait for it.
  const bool held = launcher->manifests.with([&](const ManifestMap& m) { return m.contains(channel); });
  // Cancelling the task (a stop of the runtime does) abandons the refresh too.
  auto refreshed = app.runtime.run_blocking(
      [launcher, refresh = app.refresh, cancel = control.cancel_token()] { refresh(*launcher, cancel); });
  // With a manifest in hand a slow network may delay the task only by held_refresh_timeout;
  // without one there is nothing to install, so the wait lasts until the refresh ends. The job
  // owns copies of the launcher pointer, the function and the token because it can outlive this
  // call.
  if (held)
    refreshed.wait_for(app.held_refresh_timeout);  // an abandoned refresh finishes on its own
  else
    refreshed.wait();
  // Checked again because a cancel also ends the refresh early; otherwise it would be reported as
  // "network", or the task would go on with the held manifest.
  if (control.cancelled()) return fail(install::cancelled_error());
  // Only the shared pointer is copied under the lock. It keeps this manifest alive if another
  // refresh replaces the map entry, and the full copy is made after the lock is released.
  const auto manifest = launcher->manifests.with([&](const ManifestMap& m) -> std::shared_ptr<const Manifest> {
    const auto it = m.find(channel);
    return it == m.end() ? nullptr : it->second;
  });
  if (!manifest) return fail(Error::with_code("network"));
  if (manifest->game != "moltrix") return fail(Error::with_code("this build is not MOLTRIX"));
  return *manifest;
}

// The manifest and the installer of the task, with the install folder locked until the task ends.
struct LockedInstall {
  Manifest manifest;
  std::shared_ptr<Installer> installer;
  // Lives as long as this object, so callers keep the whole LockedInstall in a local until their
  // last file operation.
  install::FolderLock lock;
};

Result<LockedInstall> locked_install(App& app, const std::shared_ptr<Launcher>& launcher,
                                     const std::shared_ptr<Control>& control, const std::string& channel) {
  // The manifest comes first so that the folder is not locked during a network wait. The installer
  // must exist before the lock, since its root names the folder to lock.
  auto manifest = CV_TRY(task_manifest(app, launcher, *control, channel));
  auto installer = make_fetch_context(*launcher, channel, control);
  auto lock = CV_TRY(install::lock_install_folder(installer->root));
  return LockedInstall{std::move(manifest), std::move(installer), std::move(lock)};
}

Result<install::InstallStats> download(App& app, const std::shared_ptr<Launcher>& launcher,
                                       const std::shared_ptr<Control>& control, const std::string& channel,
                                       const ProgressCallback& progress) {
  // The named local holds the folder lock until run_install has returned.
  const auto task = CV_TRY(locked_install(app, launcher, control, channel));
  return install::run_install(*task.installer, task.manifest, progress);
}

json::Sorted download_task(App& app, const std::shared_ptr<Launcher>& launcher, const std::shared_ptr<Control>& control,
                           const std::string& channel, const ProgressCallback& progress) {
  auto stats = download(app, launcher, control, channel, progress);
  // By now download has returned and released the folder lock, so the next task meets neither a
  // taken slot nor a lock of this one. This runs on success and failure alike.
  end_task(*launcher);
  if (!stats) return task_failure("download", stats.error());
  return {{"kind", "download"}, {"report", install::stats_to_value(*stats)}};
}

// Hashes every installed file, drops the bad ones from the index, gives intact ones their mode back, then installs
// again what is missing.
Result<std::pair<std::vector<std::string>, install::InstallStats>> verify_and_repair(
    App& app, const std::shared_ptr<Launcher>& launcher, const std::shared_ptr<Control>& control,
    const std::string& channel, const ProgressCallback& progress) {
  const auto task = CV_TRY(locked_install(app, launcher, control, channel));
  const Manifest& manifest = task.manifest;
  const Installer& installer = *task.installer;
  std::uint64_t total = 0;
  for (const FileEntry& f : manifest.files) total += f.size;
  // Shared counters: the verification receives them to count into, while the ticker reads them for
  // its reports.
  std::atomic<std::uint64_t> done_bytes = 0, done_files = 0;
  Result<Verified> verified = fail("verify: not run");
  {
    // The inner scope ends the ticker before run_install starts reporting through the same
    // callback. The job may capture locals by reference because get() waits for it.
    install::Ticker ticker(control, "verify", total, manifest.files.size(), done_bytes, done_files, progress);
    verified =
        app.runtime
            .run_blocking([&] { return install::verify_files(installer, *control, manifest, done_bytes, done_files); })
            .get();
  }
  if (!verified) return fail(std::move(verified.error()));
  // Must come before the next step, which moves the verification result into the installer.
  install::Repaired repaired = install::recheck_intact(installer, manifest, *verified);
  const auto stats = CV_TRY(install::run_install(installer, manifest, progress, {}, std::move(*verified)));
  return std::pair{std::move(repaired.files), stats};
}

json::Sorted verify_task(App& app, const std::shared_ptr<Launcher>& launcher, const std::shared_ptr<Control>& control,
                         const std::string& channel, const ProgressCallback& progress) {
  auto result = verify_and_repair(app, launcher, control, channel, progress);
  end_task(*launcher);
  if (!result) return task_failure("verify", result.error());
  const auto& [files, stats] = *result;
  return {{"files", files}, {"kind", "verify"}, {"repaired", files.size()}, {"report", install::stats_to_value(stats)}};
}

}  // namespace

std::expected<std::shared_ptr<Control>, std::string> begin_task(Launcher& launcher) {
  // The slot stays locked from the check to the assignment, so two simultaneous callers cannot
  // both claim it. A running game is tested first and therefore wins over "busy".
  auto slot = launcher.task_control.hold();
  if (launcher.game_running.load()) return std::unexpected("running");
  if (*slot) return std::unexpected("busy");
  *slot = std::make_shared<Control>(launcher.rate_limit->load());
  return *slot;
}

void end_task(Launcher& launcher) {
  // In this order a reader who sees the slot empty does not find progress left over from the
  // finished task.
  launcher.last_progress.set(std::nullopt);
  launcher.task_control.set(nullptr);
}

json::Sorted task_failure(std::string_view kind, const Error& error) {
  const std::string text = error.render();
  log::line("launcher: {} failed: {}", kind, text);
  const std::string code = install::error_code(error);
  // A cancel is not shown as an error: the payload carries "cancelled" and no "error" member.
  if (code == "cancelled") return {{"cancelled", true}, {"kind", kind}};
  return {{"error", code}, {"kind", kind}};
}

ProgressCallback make_progress_callback(App& app, std::shared_ptr<Launcher> launcher, net::Now now) {
  auto throttle = std::make_shared<Throttle>();
  return [&app, launcher = std::move(launcher), throttle, now = std::move(now)](const Progress& p) {
    // Stored even when the event is held back, so a reader of the snapshot gets the newest
    // numbers.
    launcher->last_progress.set(p);
    bool emit = false;
    {
      // The lock covers only the decision; the event is emitted after it, so a slow shell does not
      // hold up other reporting threads.
      std::lock_guard lock(throttle->mutex);
      const auto t = now();
      // The interval counts from the last emitted report, not the last received one. With reports
      // of one kind at 0, 50, 119 and 130 ms, those at 0 and 130 go out, and the next ordinary one
      // is due at 250 ms.
      emit = !throttle->last || p.kind != throttle->kind || is_done(p) || p.paused != throttle->paused ||
             t - *throttle->last >= kProgressThrottle;
      if (emit) {
        throttle->last = t;
        throttle->kind = p.kind;
        throttle->paused = p.paused;
      }
    }
    if (emit) app.shell.emit("progress", install::progress_json(p));
  };
}

std::expected<void, std::string> start_task(App& app, const std::shared_ptr<Launcher>& launcher, bool repair) {
  // Without a folder the channel's subfolder would land wherever the process happens to run.
  const std::string install_dir = launcher->settings.get().installDir;
  if (install_dir.empty()) return std::unexpected("no-install-dir");
  // Nothing is fetched for a game that could never start there: "noexec:{folder}".
  if (!install::refuse_noexec(install_dir)) return std::unexpected(fmt::format("{}:{}", install::kNoExec, install_dir));
  auto control = begin_task(*launcher);
  if (!control) return std::unexpected(control.error());
  // Read once and handed to the worker by value, so the task keeps the channel it started with.
  const std::string channel = launcher->settings.get().channel;
  auto progress = make_progress_callback(app, launcher);
  // Sent from the calling thread before the worker exists, so it precedes the worker's own
  // reports. It passes the throttle because nothing was emitted before.
  progress(Progress{.kind = repair ? "verify" : "prepare"});
  app.runtime.spawn([&app, launcher, control = *control, channel, progress, repair](std::stop_token stop) {
    // If the stop was requested before this line, the callback runs right here and the task starts
    // out cancelled.
    const std::stop_callback cancel_on_stop(stop, [&control] { control->cancel(); });
    const json::Sorted done = repair ? verify_task(app, launcher, control, channel, progress)
                                     : download_task(app, launcher, control, channel, progress);
    app.shell.emit("task_done", json::to_text(done));
  });
  return {};
}

}  // namespace cv::app
