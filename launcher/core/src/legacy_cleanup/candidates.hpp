#pragma once
// Old installs of the older product: which folders are candidates, and the proof, read from the install's own
// .cvl/installed.json and from the path rules, that the cleanup may remove one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "legacy_cleanup/state.hpp"

namespace cv::legacy_cleanup {

struct LegacyFile {
  std::string path;  // relative to the install folder
  std::uint64_t size = 0;
  bool operator==(const LegacyFile&) const = default;
};

// An old install's .cvl/installed.json.
struct LegacyManifest {
  std::optional<std::string> game{};  // null counts as absent
  std::string exe{};
  std::vector<LegacyFile> files{};
  bool operator==(const LegacyManifest&) const = default;
};

// An old install proven removable, held open where it was proven so that its removal happens there too.
struct ProvenInstall {
  std::filesystem::path found;  // the path it was discovered by, normalised
  HeldFolder held;              // opened through its canonical path
  LegacyManifest manifest;
};

Result<LegacyManifest> parse_legacy_manifest(std::string_view text);

// The manifest names the old game: by `game`, or, when that is absent or empty, by the old program's name.
bool is_cindervox_manifest(const LegacyManifest& manifest);

// The full paths of a folder's entries, in listing order; none listed when it cannot be read.
std::vector<std::filesystem::path> dir_entry_paths(const std::filesystem::path& folder);

// Appends a real folder that holds an entry .cvl/installed.json, unless its canonical path (or itself when it has
// none) is in `seen` already.
void probe_candidate_dir(std::set<std::string>& seen, std::vector<std::filesystem::path>& list,
                         const std::filesystem::path& folder);

// The candidates under the default old game root and the older launcher's install folder: each root and its
// direct subfolders, real folders only, each folder once under the path it was first found by.
std::vector<std::filesystem::path> discover_candidates(const CleanupEnv& env, const MigrationState& state);

// The candidate, held, with its manifest once it is proven to be a real old install that the path rules allow to
// remove, judged on the path as found and on its canonical path, and that no link of the current install leads
// into; else the first refusal. The proof is read through the held folder.
Result<ProvenInstall> validate_candidate(const CleanupEnv& env, const std::filesystem::path& candidate);

}  // namespace cv::legacy_cleanup
