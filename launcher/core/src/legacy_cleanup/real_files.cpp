/*
 * Reads, identifies, opens and lists files and folders through descriptors rather than by repeated
 * path lookups. The readers share one function that works from an open folder, and the folder
 * opener they use also serves the last step of holding a folder. Failed opens are reported through
 * errno, so callers read it straight after. Listing works on its own descriptor and leaves the
 * caller's open.
 */
#include "legacy_cleanup/real_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "fs.hpp"
#include "legacy_cleanup/paths.hpp"

namespace cv::legacy_cleanup {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// O_NOFOLLOW refuses a link; the check of the opened entry itself leaves no gap between looking and reading.
Result<std::string> read_real_file_at(int dir_fd, const std::string& name, std::uint64_t cap) {
  const auto f = CV_TRY(open_regular_at(dir_fd, name.c_str(), O_NOFOLLOW));
  return read_all(f.get(), cap);
}

Result<std::string> read_real_file(const std::filesystem::path& file, std::uint64_t cap) {
  return read_real_file_at(AT_FDCWD, file.native(), cap);
}

Result<std::string> read_real_file_in(const std::filesystem::path& dir, std::string_view name) {
  // The file is looked up in the opened folder, so renaming or replacing `dir` after this cannot
  // lead the read to another folder.
  const install::Fd d = open_real_dir_at(AT_FDCWD, dir.c_str());
  if (!d) return fail(os_error(errno));
  return read_real_file_at(d.get(), std::string(name));
}

install::Fd open_real_dir_at(int dir_fd, const char* name) {
  // O_NOFOLLOW covers only the last component: links earlier in a longer `name` are still
  // followed, which is why hold_folder opens one name at a time.
  return install::Fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<FolderId> real_dir_id(int dir_fd, const char* name) {
  struct stat st {};
  // Without AT_EMPTY_PATH an empty name fails with ENOENT instead of describing `dir_fd` itself.
  const int flags = AT_SYMLINK_NOFOLLOW | (*name == '\0' ? AT_EMPTY_PATH : 0);
  if (::fstatat(dir_fd, name, &st, flags) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderId{.device = st.st_dev, .inode = st.st_ino};
}

// The folders on the way are opened only to look up the next name, so they need no read permission.
Result<HeldFolder> hold_folder(const std::filesystem::path& path, std::optional<FolderId> seen) {
  const std::filesystem::path normal = normal_path(path);
  // The root has no name in a parent, so it cannot be held.
  if (!normal.is_absolute() || !normal.has_filename()) return fail(os_error(EINVAL));
  install::Fd above;
  std::string parent_name;
  install::Fd parent(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // For "/a/b/c" this opens a, then b, and ends with `above` at /a, `parent` at /a/b and
  // `parent_name` "b". For "/c" it does not run: `parent` stays the root and `above` stays empty.
  for (const auto& name : normal.parent_path().relative_path()) {
    install::Fd next(::openat(parent.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_error(errno));
    above = std::exchange(parent, std::move(next));
    parent_name = name.native();
  }
  std::string name = normal.filename().native();
  install::Fd folder = open_real_dir_at(parent.get(), name.c_str());
  if (!folder) return fail(os_error(errno));
  // A failed identity lookup gives none, which differs from `seen` and so refuses the folder too.
  if (seen && real_dir_id(folder.get(), "") != seen) return fail("folder changed while it was checked");
  return HeldFolder{.path = normal,
                    .above = std::move(above),
                    .parent_name = std::move(parent_name),
                    .parent = std::move(parent),
                    .name = std::move(name),
                    .folder = std::move(folder)};
}

std::optional<std::vector<DirEntry>> list_entries(int dir_fd) {
  // fdopendir takes over the descriptor it is given, so it gets a fresh one on the same folder.
  const int own = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  const std::unique_ptr<DIR, DirCloser> dir(::fdopendir(own));
  // A failed fdopendir has not taken the descriptor over, so it is still ours to close.
  if (!dir) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<DirEntry> entries;
  while (const dirent* entry = ::readdir(dir.get())) {
    // The view points into the stream's buffer, which the next readdir may overwrite, so the name
    // is copied into the entry.
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") entries.push_back({.name = std::string(name), .type = entry->d_type});
  }
  return entries;
}

std::optional<std::vector<std::string>> list_names(int dir_fd) {
  auto entries = list_entries(dir_fd);
  // None is passed on rather than an empty list, so a caller can tell an unlistable folder from an
  // empty one.
  if (!entries) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace cv::legacy_cleanup
