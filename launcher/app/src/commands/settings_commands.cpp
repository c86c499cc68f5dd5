/*
 * Changes the launcher's settings at the page's request and saves them. set_settings applies a
 * patch member by member and skips what it cannot use, while set_channel and pick_install_dir
 * refuse during a game or a task. Those two check and change under one hold of task_control, so
 * the task they looked at cannot be swapped in between. The hold ends before the settings are
 * saved.
 */
#include "commands/command_bodies.hpp"
#include "commands/snapshot.hpp"
#include "install/file_mode.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

// Reads one member as T when its JSON type fits. A wrong type counts as missing, so one bad member
// leaves its setting alone and does not fail the rest of the patch.
template <class T>
std::optional<T> member(const json::Sorted& patch, const char* key) {
  const auto it = patch.find(key);
  if (it == patch.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    // A signed number is taken when it is not negative; -1 would otherwise become
    // 18446744073709551615.
    if (it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
      return it->get<std::uint64_t>();
  } else {
    if (it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// The text of `key` when it is one of `allowed`.
std::optional<std::string> one_of(const json::Sorted& patch, const char* key,
                                  std::initializer_list<const char*> allowed) {
  auto text = member<std::string>(patch, key);
  if (text && std::ranges::find(allowed, *text) != allowed.end()) return text;
  return std::nullopt;
}

// "running" or "busy" when a game or a task runs.
std::optional<std::string> refusal(const Launcher& launcher, const Held<std::shared_ptr<Control>>& task) {
  // Callers pass their hold on the task and must keep it while they act on the answer. The game is
  // checked first, so "running" wins when both apply.
  if (launcher.game_running.load()) return "running";
  if (*task) return "busy";
  return std::nullopt;
}

}  // namespace

Answer set_settings(App&, Launcher& launcher, const json::Sorted& patch) {
  // Carried out of the lambda so that the limiter and the task are updated after the settings are
  // released; it stays empty when the patch sets no usable limit.
  std::optional<std::uint64_t> rate;
  if (patch.is_object()) {
    launcher.settings.with([&](Settings& s) {
      if (auto limit = member<std::uint64_t>(patch, "limitMBps")) {
        s.limitMBps = *limit;
        rate = rate_from_mbps(*limit);
      }
      if (auto v = member<bool>(patch, "motion")) s.motion = *v;
      if (auto v = member<bool>(patch, "autoCloseOnLaunch")) s.autoCloseOnLaunch = *v;
      if (auto v = one_of(patch, "graphicsMode", {"compat", "auto", "full"})) {
        s.graphicsMode = *v;
        s.crashFallback = false;  // the player's own choice ends the automatic fallback
      }
      if (auto v = member<bool>(patch, "crashReports")) s.crashReports = *v;
      if (auto v = one_of(patch, "route", {"relay", "direct"})) {
        s.route = *v;
        // Set for either route, so choosing "direct" marks it as well.
        s.relaySuggested = true;
      }
      if (auto v = one_of(patch, "language", {"ru", "en"})) s.language = *v;
    });
  }
  if (rate) {
    // The shared limit and the control of a task already under way both get the new rate.
    launcher.rate_limit->store(*rate);
    if (auto control = launcher.task_control.get()) control->set_rate(*rate);
  }
  save_settings(launcher);
  return nullptr;
}

Answer set_channel(Launcher& launcher, const std::string& channel) {
  if (!is_known_channel(channel)) return std::unexpected("bad channel");
  {
    auto task = launcher.task_control.hold();
    if (auto refused = refusal(launcher, task)) return std::unexpected(*refused);
    launcher.settings.with([&](Settings& s) { s.channel = channel; });
  }
  save_settings(launcher);
  return nullptr;
}

Answer pick_install_dir(App& app, Launcher& launcher) {
  std::string install_dir;
  {
    // Checked before the dialog opens, so a refused player is not asked for a folder first. The
    // hold ends with this block because the dialog may stay open for long.
    auto task = launcher.task_control.hold();
    if (auto refused = refusal(launcher, task)) return std::unexpected(*refused);
    install_dir = launcher.settings.get().installDir;
  }
  // The dialog needs a folder that exists: the deepest existing part of installDir, or "." when
  // installDir is empty.
  const auto start = nearest_existing_ancestor(install_dir);
  // The get() waits for the player, which also keeps the captured app reference valid. Closing the
  // dialog without a choice answers null and changes nothing.
  auto chosen = app.runtime.run_blocking([&app, start] { return app.shell.pick_folder(start); }).get();
  // installDir is kept as text; a folder whose name is not UTF-8 could not be written back faithfully.
  if (!chosen || !is_valid_utf8(chosen->native())) return nullptr;
  // The game installed on a drive that runs no program could never start: "noexec:{folder}".
  if (!install::refuse_noexec(*chosen))
    return std::unexpected(fmt::format("{}:{}", install::kNoExec, chosen->string()));
  {
    // Checked again: a game or a task may have started while the dialog was open.
    auto task = launcher.task_control.hold();
    if (auto refused = refusal(launcher, task)) return std::unexpected(*refused);
    launcher.settings.with([&](Settings& s) { s.installDir = chosen->string(); });
  }
  save_settings(launcher);
  return nullptr;
}

}  // namespace cv::app
