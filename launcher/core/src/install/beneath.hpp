#pragma once
// Game files named by manifest paths, reached beneath the install root. Reading, checking, writing and removal
// all go through here, so they agree on one rule about links:
// - the path is checked with safe_rel_path first, so its text can never climb out of the root or into ".cvl";
// - a folder on the way may be a link, and it is followed: the installer never makes a link, so every link in an
//   install is the player's (a large folder moved to another disk and linked back), and the folder it leads to
//   is part of the install;
// - the entry itself is never followed: a link where a game file belongs is not that file. Placing the file
//   replaces the link and removing the file removes the link, never what it points to.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"
#include "fs.hpp"

namespace cv::install {

using cv::Fd;

// The folder that holds an entry, open, and the entry's name in it.
struct Beneath {
  Fd folder;
  std::string name;
};

// Opens the folder of the entry `rel` names, one folder at a time; with `create`, missing folders are made (0777
// less the umask). A path that safe_rel_path refuses fails.
Result<Beneath> open_folder_of(const std::filesystem::path& root, std::string_view rel, bool create = false);
// Metadata of the entry itself (a link is reported as a link), or with `follow` of what a link there leads to.
Result<struct stat> stat_beneath(const std::filesystem::path& root, std::string_view rel, bool follow = false);
// open(2) of the entry with `flags` plus O_NOFOLLOW and O_CLOEXEC; a file it creates gets 0666 less the umask.
Result<Fd> open_beneath(const std::filesystem::path& root, std::string_view rel, int flags);

// stat_beneath and open_beneath for many entries one after another: the folder of the last entry stays open,
// so a scan in manifest order, where the files of a folder follow each other, opens each folder about once.
// For scans that only look: a folder on the way that is replaced meanwhile is still read where it was opened.
// One per thread.
class Folders {
 public:
  explicit Folders(std::filesystem::path root) : root_(std::move(root)) {}

  Result<struct stat> stat(std::string_view rel, bool follow = false);
  Result<Fd> open(std::string_view rel, int flags);

 private:
  // The open folder of `rel`, with `name_` set to the entry's name in it.
  Result<int> folder_of(std::string_view rel);

  std::filesystem::path root_;
  std::string folder_rel_;  // the part of the last path before its last slash
  Fd folder_;
  std::string name_;
};
// Removes the entry; a folder only when it is empty and `folder` is set.
Status remove_beneath(const std::filesystem::path& root, std::string_view rel, bool folder = false);
// Renames the finished file `part` over the entry. When the entry lies on another file system (a linked folder
// on another disk), the file is first copied beside the entry and given `mode` there (install/file_mode.hpp), so
// the entry is still replaced whole by a rename.
Status move_into(const std::filesystem::path& part, const Beneath& at, unsigned mode);

}  // namespace cv::install
