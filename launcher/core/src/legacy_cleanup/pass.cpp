#include "legacy_cleanup/pass.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "legacy_cleanup/candidates.hpp"
#include "legacy_cleanup/leftovers.hpp"
#include "legacy_cleanup/old_game.hpp"
#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/removal.hpp"
#include "log.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using Kind = CleanupOutcome::Kind;

bool old_game_running(const CleanupEnv& env) {
  return is_cindervox_running_in_proc(env.proc_root, static_cast<std::uint32_t>(::getpid()));
}

// The key an install is recorded under once removed.
std::string root_key(const fs::path& candidate) {
  return utf8_lossy(canonical_path(candidate).value_or(candidate).native());
}

// The older launcher's configuration folder, unless it is a link or, once resolved, holds or is something the
// launcher protects (its own data folder, the current install folder, its program).
[[nodiscard]] Result<std::uint64_t> remove_old_config(const CleanupEnv& env) {
  const fs::path dir = normal_path(env.config_root / "cindervox-launcher");
  const auto seen = real_dir_id(AT_FDCWD, dir.c_str());
  if (!seen) return 0;
  auto canonical = canonical_path(dir);
  if (!canonical) return fail(std::move(canonical.error()).context("canonicalize legacy config"));
  return remove_unless_protected(env, dir, *canonical, *seen, "old config");
}

// Counts a removed install once and forgets that its removal was under way.
[[nodiscard]] Status record_removed(const CleanupEnv& env, MigrationState& state, const fs::path& folder, std::string key,
                      const CleanStats& stats) {
  state.freedBytes = saturating_add(state.freedBytes, stats.freed_bytes);
  state.preservedForeignFiles = saturating_add(state.preservedForeignFiles, stats.foreign_kept);
  state.removedRootsCount = saturating_add(state.removedRootsCount, 1);
  state.completedRoots.push_back(std::move(key));
  state.noticePending = true;
  state.removingRoot.reset();
  state.removingBytes = 0;
  CV_TRY(save_state_atomic(env, state));
  log::line("launcher: legacy cleanup removed {} freed={} bytes foreign_kept={}", redact::shown_path(folder),
            stats.freed_bytes, stats.foreign_kept);
  return {};
}

// Removes a proven install. The removal is recorded as under way before it begins, with the bytes it is to
// free, so that one cut short is finished by the next pass and counted once, with what the earlier one freed.
[[nodiscard]] Status remove_install(const CleanupEnv& env, MigrationState& state, const ProvenInstall& install,
                                    std::string key) {
  const std::uint64_t present = measure_candidate(install);
  if (state.removingRoot != key) {
    state.removingRoot = key;
    state.removingBytes = present;
    CV_TRY(save_state_atomic(env, state));
  }
  const std::uint64_t freed_earlier = state.removingBytes - std::min(state.removingBytes, present);
  CleanStats stats = clean_verified_candidate(install);
  stats.freed_bytes = saturating_add(stats.freed_bytes, freed_earlier);
  remove_emptied_folder(env, install.found, install.held.path);
  return record_removed(env, state, install.found, std::move(key), stats);
}

// An install whose removal was cut short after its proof went (or that can no longer be proven): what is left
// of it are at most empty folders, and the bytes its removal was to free are counted.
[[nodiscard]] Status finish_unproven(const CleanupEnv& env, MigrationState& state) {
  const fs::path folder = *state.removingRoot;
  const bool allowed = check_candidate_path(env, folder).has_value();
  const CleanStats stats{.freed_bytes = state.removingBytes,
                         .foreign_kept = allowed ? prune_empty_dirs(folder).kept : 0};
  remove_emptied_folder(env, folder, folder);
  return record_removed(env, state, folder, *state.removingRoot, stats);
}

// Runs one step that has not run yet, adds what it freed and saves that it has run.
template <class Step>
[[nodiscard]] Status run_step(const CleanupEnv& env, MigrationState& state, bool MigrationState::*done, Step step) {
  if (state.*done) return {};
  state.freedBytes = saturating_add(state.freedBytes, step());
  state.*done = true;
  return save_state_atomic(env, state);
}

}  // namespace

Result<CleanupOutcome> run_cleanup_once(const CleanupEnv& env) {
  MigrationState state = load_state(env);
  if (state.done) return CleanupOutcome{Kind::AlreadyDone, std::move(state)};
  if (old_game_running(env)) {
    log::line("launcher: legacy cleanup blocked: CINDERVOX process is running");
    return CleanupOutcome{Kind::Blocked, std::move(state)};
  }

  std::vector<fs::path> candidates = discover_candidates(env, state);
  if (state.removingRoot) {
    // The install whose removal was under way goes first; when it is no longer found, its proof is gone.
    const auto found = std::ranges::find(candidates, *state.removingRoot, root_key);
    if (found != candidates.end())
      std::rotate(candidates.begin(), found, found + 1);
    else
      CV_TRY(finish_unproven(env, state));
  }
  for (const fs::path& candidate : candidates) {
    std::string key = root_key(candidate);
    if (std::ranges::find(state.completedRoots, key) != state.completedRoots.end()) continue;
    if (old_game_running(env)) {
      log::line("launcher: legacy cleanup paused/blocked mid-way: CINDERVOX process is running");
      return CleanupOutcome{Kind::Blocked, std::move(state)};
    }
    auto install = validate_candidate(env, candidate);
    if (!install)
      log::line("launcher: legacy cleanup skipped {}: {}", redact::shown_path(candidate), install.error().render());
    const bool under_way = state.removingRoot == key;
    Status removed = install     ? remove_install(env, state, *install, std::move(key))
                     : under_way ? finish_unproven(env, state)
                                 : Status{};
    if (!removed) return fail(std::move(removed.error()));
  }

  CV_TRY(run_step(env, state, &MigrationState::userdataDone, [&] { return cleanup_userdata(env); }));
  CV_TRY(run_step(env, state, &MigrationState::desktopDone, [&] { return cleanup_linux_leftovers(env); }));
  if (state.configMigrated && !state.legacyConfigRemoved) {
    const auto freed = CV_TRY(remove_old_config(env));
    CV_TRY(run_step(env, state, &MigrationState::legacyConfigRemoved, [&] { return freed; }));
  }

  state.done = true;
  CV_TRY(save_state_atomic(env, state));
  log::line("launcher: legacy cleanup complete roots={} freed={} bytes foreign_kept={} notice={}",
            state.removedRootsCount, state.freedBytes, state.preservedForeignFiles, state.noticePending);
  return CleanupOutcome{Kind::Completed, std::move(state)};
}

}  // namespace cv::legacy_cleanup
