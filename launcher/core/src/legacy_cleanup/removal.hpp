#pragma once
// Removal of a validated old install: the files its manifest lists, its program and five folders of fixed names,
// and then whatever folders end up empty. Everything else stays and is counted. Every step works on real
// entries only: a symbolic link is never followed, and a folder is entered through a handle opened without
// following links, so one swapped for a link meanwhile is not entered. A folder judged by its path is removed
// through the handle held since it was judged, never opened again by that path. No removal leaves the file system
// it starts on: an entry on another one (a mount point, a bind mount) stays, is counted as kept and is logged.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "legacy_cleanup/candidates.hpp"
#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/real_files.hpp"

namespace cv::legacy_cleanup {

struct CleanStats {
  std::uint64_t freed_bytes = 0;   // sizes of the regular files removed
  std::uint64_t foreign_kept = 0;  // entries other than folders left under the install folder
  bool operator==(const CleanStats&) const = default;
};

// Removes what the proven install's manifest names, its proof .cvl/installed.json last, then the folders left
// empty in it, all through the folder held when it was proven. The install folder itself stays for
// remove_emptied_folder. Never fails; a listed file that cannot be removed is logged.
CleanStats clean_verified_candidate(const ProvenInstall& install);

// The bytes clean_verified_candidate would free now, removing nothing.
std::uint64_t measure_candidate(const ProvenInstall& install);

// The emptied install folder `held`, found at `found`, and then the folder that held it, each removed only when it
// is empty, the path rules allow it, and its name still gives the folder held. Never fails.
void remove_emptied_folder(const CleanupEnv& env, const std::filesystem::path& found, const HeldFolder& held);

// Removes the held folder with its regular files and real subfolders (and, with `remove_links`, the links
// themselves); other entries stay, and so does a folder put at its name meanwhile. Log lines show it as `shown`.
// The bytes of the regular files removed.
std::uint64_t remove_tree_counting(const HeldFolder& folder, const std::filesystem::path& shown, bool remove_links);

// Removes the real folder `found` through its canonical path `real` like remove_tree_counting, links kept, and
// logs "removed {what}"; unless either path overlaps what the launcher protects, a link of the current install
// leads into it, or the folder is no longer the one `seen` before `real` was taken: then it stays, and
// "kept {what}" says why. The bytes freed.
std::uint64_t remove_unless_protected(const CleanupEnv& env, const std::filesystem::path& found,
                                      const std::filesystem::path& real, FolderId seen, std::string_view what);

struct Pruned {
  bool empty = false;      // the folder holds nothing now
  std::uint64_t kept = 0;  // entries other than folders left under it, at any depth
  bool operator==(const Pruned&) const = default;
};

// Removes the empty folders under the held folder (not the folder itself), deepest first.
Pruned prune_empty_dirs(const HeldFolder& folder);

}  // namespace cv::legacy_cleanup
