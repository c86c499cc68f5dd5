#pragma once
// Removal of a validated old install: the files its manifest lists, its program and five folders of fixed names,
// and then whatever folders end up empty. Everything else stays and is counted. Every step works on real
// entries only: a symbolic link is never followed, and a folder is entered through a handle opened without
// following links, so one swapped for a link meanwhile is not entered. No removal leaves the file system it
// starts on: an entry on another one (a mount point, a bind mount) stays, is counted as kept and is logged.

#include <cstdint>
#include <filesystem>
#include <string>

#include "legacy_cleanup/candidates.hpp"
#include "legacy_cleanup/cleanup_env.hpp"

namespace cv::legacy_cleanup {

struct CleanStats {
  std::uint64_t freed_bytes = 0;   // sizes of the regular files removed
  std::uint64_t foreign_kept = 0;  // entries other than folders left under the install folder
  bool operator==(const CleanStats&) const = default;
};

// Removes what the install's manifest names, its proof .cvl/installed.json last, then the emptied install folder
// and, when the path rules allow, its emptied parent. Never fails; a listed file that cannot be removed is logged.
CleanStats clean_verified_candidate(const CleanupEnv& env, const std::filesystem::path& candidate,
                                    const LegacyManifest& manifest);

// The bytes clean_verified_candidate would free now, removing nothing.
std::uint64_t measure_candidate(const std::filesystem::path& candidate, const LegacyManifest& manifest);

// The end of an install's removal whose proof is gone already: the empty folders under `folder`, then the folder
// and its emptied parent, all when the path rules allow. The entries kept under it.
std::uint64_t remove_emptied_install(const CleanupEnv& env, const std::filesystem::path& folder);

// Removes the real folder `folder` with its regular files and real subfolders (and, with `remove_links`, the
// links themselves); other entries stay. The bytes of the regular files removed. Never fails.
std::uint64_t remove_tree_counting(const std::filesystem::path& folder, bool remove_links);

// The same for the entry `name` of the open folder `parent`, shown in log lines as `path`.
std::uint64_t remove_tree_at(int parent, const std::string& name, const std::filesystem::path& path, bool remove_links);

struct Pruned {
  bool empty = false;      // the folder holds nothing now
  std::uint64_t kept = 0;  // entries other than folders left under it, at any depth
  bool operator==(const Pruned&) const = default;
};

// Removes the empty folders under the real folder `folder` (not the folder itself), deepest first.
Pruned prune_empty_dirs(const std::filesystem::path& folder);

}  // namespace cv::legacy_cleanup
