#pragma once
// The migration state file migration/cindervox_removed.json in the data folder: it makes the settings import
// and the cleanup happen once, lets an interrupted cleanup resume, and carries the totals the player is told.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "legacy_cleanup/status.hpp"

namespace cv::legacy_cleanup {

// Declared in the order the file holds the keys.
struct MigrationState {
  bool done = false;
  bool configMigrated = false;
  std::optional<std::string> legacyInstallDir{};
  std::vector<std::string> completedRoots{};
  std::uint64_t removedRootsCount = 0;
  std::uint64_t freedBytes = 0;
  std::uint64_t preservedForeignFiles = 0;
  bool noticePending = false;
  bool userdataDone = false;
  bool desktopDone = false;
  bool legacyConfigRemoved = false;
  // The old install whose removal began last (its key), and what its removal was to free when it began: one that
  // a pass was killed in is finished and counted by the next pass; once its key is in completedRoots, only its
  // emptied folder may be left. Its folder's identity tells that folder from one put at its name since; a record
  // without it proves nothing and is forgotten. Cleared when a pass completes.
  std::optional<std::string> removingRoot{};
  std::uint64_t removingBytes = 0;
  std::optional<FolderId> removingId{};
  bool operator==(const MigrationState&) const = default;
};

std::filesystem::path state_file(const CleanupEnv& env);

// The counters of the state never wrap: they stop at 2^64 - 1.
constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Replaces `target` (a link included, never its target) with `bytes` through a temporary file beside it,
// creating the folder first; a crash leaves the old or the new content.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

// The stored state, or the defaults when the file is missing, not a regular file, a symbolic link, unreadable
// or invalid. Never fails and never logs.
MigrationState load_state(const CleanupEnv& env);

// Writes the state file atomically; the error is the write's own.
Status save_state_atomic(const CleanupEnv& env, const MigrationState& state);

// Clears a pending notice and saves the state; writes nothing when no notice is pending.
Result<MigrationState> acknowledge_notice(const CleanupEnv& env);

// "done" only while a finished cleanup's notice is still pending, else "idle".
CleanupStatus status_from_state(const MigrationState& state);

}  // namespace cv::legacy_cleanup
