#include "legacy_cleanup/pass.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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
Result<std::uint64_t> remove_old_config(const CleanupEnv& env) {
  const fs::path dir = normal_path(env.config_root / "cindervox-launcher");
  const auto seen = real_dir_id(AT_FDCWD, dir.c_str());
  if (!seen) return 0;
  auto canonical = canonical_path(dir);
  if (!canonical) return fail(std::move(canonical.error()).context("canonicalize legacy config"));
  return remove_unless_protected(env, dir, *canonical, *seen, "old config");
}

bool is_completed(const MigrationState& state, const std::string& key) {
  return std::ranges::find(state.completedRoots, key) != state.completedRoots.end();
}

// The state forgets the last removal that began, with its next save.
void forget_removal(MigrationState& state) {
  state.removingRoot.reset();
  state.removingBytes = 0;
}

// Counts a removed install once. Its emptied folder may go only once that is saved: until then a missing folder
// would not tell the next pass whether it was removed or moved away. The state still names the install, so a
// pass cut short before the folder went removes it.
Status record_removed(const CleanupEnv& env, MigrationState& state, const fs::path& found, std::string key,
                      const CleanStats& stats) {
  state.freedBytes = saturating_add(state.freedBytes, stats.freed_bytes);
  state.preservedForeignFiles = saturating_add(state.preservedForeignFiles, stats.foreign_kept);
  state.removedRootsCount = saturating_add(state.removedRootsCount, 1);
  state.completedRoots.push_back(key);
  state.noticePending = true;
  state.removingRoot = std::move(key);
  CV_TRY(save_state_atomic(env, state));
  log::line("launcher: legacy cleanup removed {} freed={} bytes foreign_kept={}", redact::shown_path(found),
            stats.freed_bytes, stats.foreign_kept);
  return {};
}

// Removes a proven install. The removal is recorded as under way before it begins, with the bytes it is to
// free, so that one cut short is finished by the next pass and counted once, with what the earlier one freed.
Status remove_install(const CleanupEnv& env, MigrationState& state, const ProvenInstall& install, std::string key) {
  const std::uint64_t present = measure_candidate(install);
  if (state.removingRoot != key) {
    state.removingRoot = key;
    state.removingBytes = present;
    CV_TRY(save_state_atomic(env, state));
  }
  const std::uint64_t freed_earlier = state.removingBytes - std::min(state.removingBytes, present);
  CleanStats stats = clean_verified_candidate(install);
  stats.freed_bytes = saturating_add(stats.freed_bytes, freed_earlier);
  CV_TRY(record_removed(env, state, install.found, std::move(key), stats));
  remove_emptied_install(env, install);
  return {};
}

// The removal went as far as the proof: the folder is where it was and its proof is gone.
bool proof_removed(const CleanupEnv& env, const fs::path& folder) {
  struct stat st {};
  return check_candidate_path(env, folder) && is_real_dir(folder) &&
         ::lstat((folder / ".cvl" / "installed.json").c_str(), &st) != 0 && errno == ENOENT;
}

// Picks up the removal a pass was cut short in. Counted already, only its emptied folder is left. Still found,
// it goes first and goes on. No longer found, it is counted only when the removal went as far as its proof;
// otherwise it was moved or removed by someone else, and a moved install is found under its new name.
Status resume_removal(const CleanupEnv& env, MigrationState& state, std::vector<fs::path>& candidates) {
  const std::string key = *state.removingRoot;
  const fs::path folder = key;
  if (is_completed(state, key)) {
    remove_emptied_folder(env, folder, folder);
    return {};
  }
  if (const auto found = std::ranges::find(candidates, key, root_key); found != candidates.end()) {
    std::rotate(candidates.begin(), found, found + 1);
    return {};
  }
  if (!proof_removed(env, folder)) {
    forget_removal(state);
    return {};
  }
  const CleanStats stats{.freed_bytes = state.removingBytes, .foreign_kept = prune_empty_dirs(folder).kept};
  CV_TRY(record_removed(env, state, folder, key, stats));
  remove_emptied_folder(env, folder, folder);
  return {};
}

// Runs one step that has not run yet, adds what it freed and saves that it has run.
template <class Step>
Status run_step(const CleanupEnv& env, MigrationState& state, bool MigrationState::*done, Step step) {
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
  if (state.removingRoot) CV_TRY(resume_removal(env, state, candidates));
  for (const fs::path& candidate : candidates) {
    std::string key = root_key(candidate);
    if (is_completed(state, key)) continue;
    if (old_game_running(env)) {
      log::line("launcher: legacy cleanup paused/blocked mid-way: CINDERVOX process is running");
      return CleanupOutcome{Kind::Blocked, std::move(state)};
    }
    auto install = validate_candidate(env, candidate);
    if (install) {
      CV_TRY(remove_install(env, state, *install, std::move(key)));
      continue;
    }
    log::line("launcher: legacy cleanup skipped {}: {}", redact::shown_path(candidate), install.error().render());
    // Its proof is still there: a removal of it that was under way did not finish, and counts for nothing.
    if (state.removingRoot == key) forget_removal(state);
  }

  CV_TRY(run_step(env, state, &MigrationState::userdataDone, [&] { return cleanup_userdata(env); }));
  CV_TRY(run_step(env, state, &MigrationState::desktopDone, [&] { return cleanup_linux_leftovers(env); }));
  if (state.configMigrated && !state.legacyConfigRemoved) {
    const auto freed = CV_TRY(remove_old_config(env));
    CV_TRY(run_step(env, state, &MigrationState::legacyConfigRemoved, [&] { return freed; }));
  }

  state.done = true;
  forget_removal(state);
  CV_TRY(save_state_atomic(env, state));
  log::line("launcher: legacy cleanup complete roots={} freed={} bytes foreign_kept={} notice={}",
            state.removedRootsCount, state.freedBytes, state.preservedForeignFiles, state.noticePending);
  return CleanupOutcome{Kind::Completed, std::move(state)};
}

}  // namespace cv::legacy_cleanup
