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
  state.removingId.reset();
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
// free and its folder's identity, so that one cut short is finished by the next pass and counted once, with what
// the earlier one freed.
Status remove_install(const CleanupEnv& env, MigrationState& state, const ProvenInstall& install, std::string key) {
  const std::uint64_t present = measure_candidate(install);
  const auto id = real_dir_id(install.held.folder.get(), "");
  if (state.removingRoot != key || state.removingId != id) {
    state.removingRoot = key;
    state.removingBytes = present;
    state.removingId = id;
    CV_TRY(save_state_atomic(env, state));
  }
  const std::uint64_t freed_earlier = state.removingBytes - std::min(state.removingBytes, present);
  CleanStats stats = clean_verified_candidate(install);
  stats.freed_bytes = saturating_add(stats.freed_bytes, freed_earlier);
  CV_TRY(record_removed(env, state, install.found, std::move(key), stats));
  remove_emptied_folder(env, install.found, install.held);
  return {};
}

// The removal went as far as the proof: its proof is gone from the folder.
bool proof_removed(const CleanupEnv& env, const HeldFolder& folder) {
  struct stat st {};
  return check_candidate_path(env, folder.path) &&
         ::fstatat(folder.folder.get(), ".cvl/installed.json", &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// The folder of the removal under way, opened by its recorded name without following a link at any level, while
// it is still the folder whose removal began.
Result<HeldFolder> hold_removing(const MigrationState& state) {
  if (!state.removingId) return fail("its folder's identity was not recorded");
  auto held = CV_TRY(hold_folder(*state.removingRoot));
  if (real_dir_id(held.folder.get(), "") != state.removingId) return fail("another folder is at its name");
  return held;
}

// The same, or none when nothing is at its name any more or it is not proven to be that folder (logged).
std::optional<HeldFolder> hold_removing_logged(const MigrationState& state) {
  const fs::path folder = *state.removingRoot;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
  auto held = hold_removing(state);
  if (held) return std::move(*held);
  log::line("launcher: legacy cleanup forgot the removal of {}: {}", redact::shown_path(folder), held.error().render());
  return std::nullopt;
}

// Picks up the removal a pass was cut short in. Still found with its proof, it goes first and goes on. Otherwise
// it is acted on only where its folder is still at its name: counted already, only its emptied folder is left;
// not counted, it is counted when the removal went as far as its proof. Anything else forgets it: a folder moved
// away is found under its new name, and one put at its name is someone else's.
Status resume_removal(const CleanupEnv& env, MigrationState& state, std::vector<fs::path>& candidates) {
  const std::string key = *state.removingRoot;
  const bool counted = is_completed(state, key);
  if (const auto found = std::ranges::find(candidates, key, root_key); !counted && found != candidates.end()) {
    std::rotate(candidates.begin(), found, found + 1);
    return {};
  }
  const auto held = hold_removing_logged(state);
  if (!held || (!counted && !proof_removed(env, *held))) {
    forget_removal(state);
    return {};
  }
  if (!counted) {
    const CleanStats stats{.freed_bytes = state.removingBytes, .foreign_kept = prune_empty_dirs(*held).kept};
    CV_TRY(record_removed(env, state, held->path, key, stats));
  }
  remove_emptied_folder(env, held->path, *held);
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
