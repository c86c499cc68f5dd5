#include "legacy_cleanup/removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string>
#include <string_view>

#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "log.hpp"
#include "manifest.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// Removed with their contents after the listed files; only in .cvl do links go too.
constexpr std::array<std::string_view, 5> kKnownFolders = {".cvl", "logs", "shader_cache", "cache", ".godot"};

std::uint64_t empty_tree(int dir, bool remove_links) {
  std::uint64_t freed = 0;
  for (const std::string& name : list_names(dir).value_or(std::vector<std::string>{})) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      if (remove_links) ::unlinkat(dir, name.c_str(), 0);
    } else if (S_ISDIR(st.st_mode)) {
      freed += remove_tree_at(dir, name, remove_links);
    } else if (S_ISREG(st.st_mode) && ::unlinkat(dir, name.c_str(), 0) == 0) {
      freed += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return freed;
}

Pruned prune_open(int dir) {
  const auto names = list_names(dir);
  if (!names) return {};
  Pruned out{.empty = true};
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      out.empty = false;
    } else if (S_ISDIR(st.st_mode)) {
      const install::Fd sub = open_real_dir_at(dir, name.c_str());
      const Pruned inner = sub ? prune_open(sub.get()) : Pruned{};
      out.kept += inner.kept;
      if (!inner.empty || ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) out.empty = false;
    } else {
      ++out.kept;
      out.empty = false;
    }
  }
  return out;
}

// One listed file, reached folder by folder without following a link; its size when it was removed.
std::uint64_t remove_listed_file(int root, const fs::path& candidate, const std::string& rel) {
  install::Fd holder;
  int dir = root;
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    holder = open_real_dir_at(dir, rel.substr(start, slash - start).c_str());
    if (!holder) return 0;
    dir = holder.get();
  }
  const std::string leaf = rel.substr(start);
  struct stat st {};
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (::unlinkat(dir, leaf.c_str(), 0) == 0) return static_cast<std::uint64_t>(st.st_size);
  if (errno != ENOENT)
    log::line("launcher: legacy cleanup could not remove {}: {}", shown(candidate / rel), os_error(errno).render());
  return 0;
}

}  // namespace

CleanStats clean_verified_candidate(const CleanupEnv& env, const fs::path& candidate, const LegacyManifest& manifest) {
  const install::Fd root = open_real_dir_at(AT_FDCWD, candidate.c_str());
  if (!root) return {};
  std::set<std::string> targets;
  for (const LegacyFile& file : manifest.files) targets.insert(file.path);
  if (!manifest.exe.empty()) targets.insert(manifest.exe);

  CleanStats stats;
  for (const std::string& target : targets)
    if (safe_rel_path(target)) stats.freed_bytes += remove_listed_file(root.get(), candidate, target);
  for (std::string_view folder : kKnownFolders)
    stats.freed_bytes += remove_tree_at(root.get(), std::string(folder), folder == ".cvl");

  const Pruned pruned = prune_open(root.get());
  stats.foreign_kept = pruned.kept;
  if (pruned.empty) {
    ::rmdir(candidate.c_str());
    // The folder that held the install goes too when it is empty now, unless the path rules protect it where it
    // is found or, behind a linked folder above it, where it really lies.
    if (auto parent = parent_of_name(candidate); parent && is_real_dir(*parent) && check_candidate_path(env, *parent))
      if (auto real = canonical_path(*parent); real && check_candidate_path(env, *real)) ::rmdir(parent->c_str());
  }
  return stats;
}

std::uint64_t remove_tree_at(int parent, const std::string& name, bool remove_links) {
  const install::Fd dir = open_real_dir_at(parent, name.c_str());
  if (!dir) return 0;
  const std::uint64_t freed = empty_tree(dir.get(), remove_links);
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);  // fails while anything stays inside
  return freed;
}

std::uint64_t remove_tree_counting(const fs::path& folder, bool remove_links) {
  return remove_tree_at(AT_FDCWD, folder.native(), remove_links);
}

Pruned prune_empty_dirs(const fs::path& folder) {
  const install::Fd dir = open_real_dir_at(AT_FDCWD, folder.c_str());
  return dir ? prune_open(dir.get()) : Pruned{};
}

}  // namespace cv::legacy_cleanup
