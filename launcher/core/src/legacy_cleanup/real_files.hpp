#pragma once
// Files and folders the legacy cleanup trusts only as real entries: never reached through a symbolic link in
// their last step, never anything but a regular file or a folder.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "install/beneath.hpp"

namespace cv::legacy_cleanup {

// The whole content of `file` when it is a regular file and not a symbolic link; more than `cap` bytes fails.
Result<std::string> read_real_file(const std::filesystem::path& file, std::uint64_t cap = UINT64_MAX);

// The same for the file `name` in `dir`, which must itself be a real folder, not a symbolic link.
Result<std::string> read_real_file_in(const std::filesystem::path& dir, std::string_view name);

// The same for the entry `name` of the open folder `dir_fd`.
Result<std::string> read_real_file_at(int dir_fd, const std::string& name, std::uint64_t cap = UINT64_MAX);

// Opens the entry `name` of the folder `dir_fd` (AT_FDCWD for a path) only when it is a real folder.
install::Fd open_real_dir_at(int dir_fd, const char* name);

// What tells one folder from another.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

// The entry `name` of the folder `dir_fd` (AT_FDCWD for a path; "" for `dir_fd` itself) when it is a real folder.
std::optional<FolderId> real_dir_id(int dir_fd, const char* name);

// A folder opened by a path none of whose components is a symbolic link, with the two folders above it. What is
// done through it happens in that folder, whatever its path names meanwhile.
struct HeldFolder {
  std::filesystem::path path;  // the absolute path it was opened by
  install::Fd above;           // the folder that holds `parent`; none when `parent` is the root
  std::string parent_name;     // `parent`'s name in `above`
  install::Fd parent;
  std::string name;  // its name in `parent`
  install::Fd folder;
};

// Opens the absolute `path` one folder at a time without following a link, and only when it is the folder `seen`
// (when given): a folder judged by its path and swapped before it is opened is not held.
Result<HeldFolder> hold_folder(const std::filesystem::path& path, std::optional<FolderId> seen = {});

// One entry of a folder: its name, and its kind as the listing gives it (DT_UNKNOWN where the file system does not).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};

// The entries of the open folder, "." and ".." left out; none when it cannot be listed.
std::optional<std::vector<DirEntry>> list_entries(int dir_fd);

// Their names alone.
std::optional<std::vector<std::string>> list_names(int dir_fd);

}  // namespace cv::legacy_cleanup
