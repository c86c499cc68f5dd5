#include "legacy_cleanup/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "legacy_cleanup/channel_links.hpp"
#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "redact.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// Removed with their contents after the listed files; only in .cvl do links go too. .cvl holds the proof that
// the folder is an old install, so it goes last, and its installed.json last of all: a removal cut short is
// proven again and finished by the next pass.
constexpr std::array<std::string_view, 5> kKnownFolders = {"logs", "shader_cache", "cache", ".godot", ".cvl"};
constexpr std::string_view kProof = "installed.json";

// The file system an entry lies on: its device and, where the kernel tells, its mount, so that a folder of the
// same disk bound elsewhere counts as another file system too.
struct Place {
  dev_t device = 0;
  std::uint64_t mount = 0;
  bool operator==(const Place&) const = default;
};

struct Entry {
  mode_t mode = 0;
  std::uint64_t size = 0;
  Place place;
};

// The entry itself, never what a link names, and never a mount triggered by looking.
std::optional<Entry> entry_at(int dir, const char* name, int flags = 0) {
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | flags, STATX_TYPE | STATX_SIZE | STATX_MNT_ID, &sx) !=
      0)
    return std::nullopt;
  const std::uint64_t mount = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  return Entry{.mode = sx.stx_mode,
               .size = sx.stx_size,
               .place = {.device = makedev(sx.stx_dev_major, sx.stx_dev_minor), .mount = mount}};
}

// One walk over a folder. It stays on the file system of the folder it starts in: an entry on another one is
// neither entered nor removed, and is logged once. A measuring walk changes nothing and only adds up what it
// would free, each file once.
class Walk {
 public:
  Walk(int root, bool measuring) : root_(entry_at(root, "", AT_EMPTY_PATH)), measuring_(measuring) {}

  // The entry at `path` lies on another file system (or the walk's own is unknown): it is to stay.
  bool foreign(const Entry& entry, const fs::path& path) {
    if (root_ && entry.place == root_->place) return false;
    if (!measuring_ && logged_.insert(path.native()).second)
      log::line("launcher: legacy cleanup kept {}: on another file system", redact::shown_path(path));
    return true;
  }

  // The real folder `name` of `dir`, opened, when it lies on the walk's file system.
  install::Fd enter(int dir, const std::string& name, const fs::path& path) {
    install::Fd sub = open_real_dir_at(dir, name.c_str());
    if (!sub) return sub;
    const auto entry = entry_at(sub.get(), "", AT_EMPTY_PATH);
    if (!entry || foreign(*entry, path)) return install::Fd();
    return sub;
  }

  // Unlinks a regular file; true when it went (measuring: when it had not been counted yet). A failure other
  // than the file's absence is logged when `report` is set.
  bool take_file(int dir, const std::string& name, const fs::path& path, bool report) {
    if (measuring_) return counted_.insert(path.native()).second;
    if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
    if (report && errno != ENOENT)
      log::line("launcher: legacy cleanup could not remove {}: {}", redact::shown_path(path), os_error(errno).render());
    return false;
  }

  void take_link(int dir, const std::string& name) const {
    if (!measuring_) ::unlinkat(dir, name.c_str(), 0);  // a failure leaves the link, which then counts as kept
  }

  // Removes an empty folder; false when it stays.
  bool take_dir(int dir, const std::string& name) const {
    return !measuring_ && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0;
  }

 private:
  std::optional<Entry> root_;
  bool measuring_;
  std::set<std::string> logged_;
  std::set<std::string> counted_;
};

std::uint64_t remove_tree_in(Walk& walk, int parent, const std::string& name, const fs::path& path, bool remove_links,
                             std::string_view last = {});

// Removes the empty folder `name` of `parent` only while that name gives the folder `held`, so that one put in
// its place after the proof stays.
void remove_if_held(int parent, const std::string& name, int held) {
  const auto named = real_dir_id(parent, name.c_str());
  if (named && named == real_dir_id(held, "")) ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Empties the open folder `dir` at `path`, taking the entry named `last` after all others. The bytes freed.
std::uint64_t empty_tree(Walk& walk, int dir, const fs::path& path, bool remove_links, std::string_view last) {
  std::vector<std::string> names = list_names(dir).value_or(std::vector<std::string>{});
  std::ranges::stable_partition(names, [&](const std::string& name) { return name != last; });
  std::uint64_t freed = 0;
  for (const std::string& name : names) {
    const fs::path entry_path = path / name;
    const auto entry = entry_at(dir, name.c_str());
    if (!entry || walk.foreign(*entry, entry_path)) continue;
    if (S_ISLNK(entry->mode)) {
      if (remove_links) walk.take_link(dir, name);
    } else if (S_ISDIR(entry->mode)) {
      freed += remove_tree_in(walk, dir, name, entry_path, remove_links);
    } else if (S_ISREG(entry->mode) && walk.take_file(dir, name, entry_path, false)) {
      freed += entry->size;
    }
  }
  return freed;
}

std::uint64_t remove_tree_in(Walk& walk, int parent, const std::string& name, const fs::path& path, bool remove_links,
                             std::string_view last) {
  const install::Fd dir = walk.enter(parent, name, path);
  if (!dir) return 0;
  const std::uint64_t freed = empty_tree(walk, dir.get(), path, remove_links, last);
  walk.take_dir(parent, name);  // fails while anything stays inside
  return freed;
}

Pruned prune_open(Walk& walk, int dir, const fs::path& path) {
  const auto names = list_names(dir);
  if (!names) return {};
  Pruned out{.empty = true};
  for (const std::string& name : *names) {
    const fs::path entry_path = path / name;
    const auto entry = entry_at(dir, name.c_str());
    if (!entry) {
      out.empty = false;
    } else if (walk.foreign(*entry, entry_path) || !S_ISDIR(entry->mode)) {
      ++out.kept;
      out.empty = false;
    } else {
      const install::Fd sub = walk.enter(dir, name, entry_path);
      const Pruned inner = sub ? prune_open(walk, sub.get(), entry_path) : Pruned{};
      out.kept += inner.kept;
      if (!inner.empty || !walk.take_dir(dir, name)) out.empty = false;
    }
  }
  return out;
}

// One listed file, reached folder by folder without following a link; its size when it was removed.
std::uint64_t remove_listed_file(Walk& walk, int root, const fs::path& candidate, const std::string& rel) {
  install::Fd holder;
  int dir = root;
  fs::path path = candidate;
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string name = rel.substr(start, slash - start);
    path /= name;
    holder = walk.enter(dir, name, path);
    if (!holder) return 0;
    dir = holder.get();
  }
  const std::string leaf = rel.substr(start);
  path /= leaf;
  const auto entry = entry_at(dir, leaf.c_str());
  if (!entry || !S_ISREG(entry->mode) || walk.foreign(*entry, path)) return 0;
  return walk.take_file(dir, leaf, path, true) ? entry->size : 0;
}

// What the older launcher put into the install: the listed files and its program, then the known folders. The
// bytes freed (measuring: that would be freed).
std::uint64_t remove_own_files(Walk& walk, int root, const fs::path& candidate, const LegacyManifest& manifest) {
  std::set<std::string> targets;
  for (const LegacyFile& file : manifest.files) targets.insert(file.path);
  if (!manifest.exe.empty()) targets.insert(manifest.exe);
  std::uint64_t freed = 0;
  for (const std::string& target : targets)
    if (safe_rel_path(target)) freed += remove_listed_file(walk, root, candidate, target);
  for (std::string_view folder : kKnownFolders) {
    const bool proof = folder == ".cvl";
    freed += remove_tree_in(walk, root, std::string(folder), candidate / folder, proof, proof ? kProof : "");
  }
  return freed;
}

// What the path rules let go of an emptied install found at `found` (canonical path `real`).
struct EmptiedRules {
  bool folder = false;
  bool parent = false;  // the folder that held it
};

EmptiedRules emptied_rules(const CleanupEnv& env, const fs::path& found_path, const fs::path& real_path) {
  const fs::path found = normal_path(found_path);
  const fs::path real = normal_path(real_path);
  const auto found_parent = parent_of_name(found);
  const auto real_parent = parent_of_name(real);
  if (!found_parent || !real_parent || !check_candidate_path(env, found) || !check_candidate_path(env, real)) return {};
  // The folder that held the install is protected where it is found or, behind a linked folder above it, where
  // it really lies.
  return {.folder = true,
          .parent = is_real_dir(*found_parent) && check_candidate_path(env, *found_parent) &&
                    check_candidate_path(env, *real_parent)};
}

// Holds the folder unless, where it is found or where it really lies, it overlaps what the launcher protects, or
// a link of the current install leads into it.
Result<HeldFolder> hold_unprotected(const CleanupEnv& env, const fs::path& found, const fs::path& real, FolderId seen) {
  for (const fs::path& path : {found, real}) CV_TRY(check_protected_overlap(env, path));
  CV_TRY(check_channel_links(env, real));
  return hold_folder(real, seen);
}

}  // namespace

CleanStats clean_verified_candidate(const ProvenInstall& install) {
  const int root = install.held.folder.get();
  Walk walk(root, false);
  const std::uint64_t freed = remove_own_files(walk, root, install.found, install.manifest);
  return {.freed_bytes = freed, .foreign_kept = prune_open(walk, root, install.found).kept};
}

std::uint64_t measure_candidate(const ProvenInstall& install) {
  Walk walk(install.held.folder.get(), true);
  return remove_own_files(walk, install.held.folder.get(), install.found, install.manifest);
}

void remove_emptied_folder(const CleanupEnv& env, const fs::path& found, const HeldFolder& held) {
  const EmptiedRules rules = emptied_rules(env, found, held.path);
  if (!rules.folder) return;
  remove_if_held(held.parent.get(), held.name, held.folder.get());
  if (rules.parent && held.above) remove_if_held(held.above.get(), held.parent_name, held.parent.get());
}

// The walk starts in the folder that holds this one, so a folder that is itself a mount point stays.
std::uint64_t remove_tree_counting(const HeldFolder& folder, const fs::path& shown, bool remove_links) {
  Walk walk(folder.parent.get(), false);
  const auto entry = entry_at(folder.folder.get(), "", AT_EMPTY_PATH);
  if (!entry || walk.foreign(*entry, shown)) return 0;
  const std::uint64_t freed = empty_tree(walk, folder.folder.get(), shown, remove_links, {});
  remove_if_held(folder.parent.get(), folder.name, folder.folder.get());
  return freed;
}

std::uint64_t remove_unless_protected(const CleanupEnv& env, const fs::path& found, const fs::path& real, FolderId seen,
                                      std::string_view what) {
  const auto held = hold_unprotected(env, found, real, seen);
  if (!held) {
    log::line("launcher: legacy cleanup kept {} {}: {}", what, redact::shown_path(found), held.error().render());
    return 0;
  }
  const std::uint64_t freed = remove_tree_counting(*held, found, false);
  log::line("launcher: legacy cleanup removed {} {} freed={} bytes", what, redact::shown_path(found), freed);
  return freed;
}

Pruned prune_empty_dirs(const HeldFolder& folder) {
  Walk walk(folder.folder.get(), false);
  return prune_open(walk, folder.folder.get(), folder.path);
}

}  // namespace cv::legacy_cleanup
