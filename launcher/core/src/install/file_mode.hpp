#pragma once
// The mode a game file gets: 0755 for a program, else 0644. Some file systems keep no Unix file modes (NTFS
// through ntfs-3g and exFAT show every file as 0777 and accept a chmod that changes nothing; vfat and some FUSE
// file systems refuse it): a file there keeps the mode the file system gives it, which serves where it lets the
// running user run a program and read a data file. And a drive mounted noexec runs no program at all, whatever
// its modes.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>

#include "error.hpp"

namespace cv::install {

// A call with the signature of fchmod(2); tests give the answers of file systems that keep no modes.
using Chmod = int (*)(int fd, mode_t mode);

// Gives the open file `fd` the mode `mode`. True when the file shows it afterwards, false when the file system
// keeps no modes but the one the file shows serves; otherwise why not, for the caller to name the file (a chmod
// refused because the file belongs to another user names that user).
Result<bool> give_mode(int fd, unsigned mode, Chmod chmod = ::fchmod);

// The code of the refusal of a folder on a drive that cannot run programs.
inline constexpr const char* kNoExec = "noexec";

// Refuses, with the code "noexec" and the folder's name, a `folder` (or, while it is missing, the folder it would
// be made in) on a drive mounted so that no program runs from it: the game installed there could never start.
Status refuse_noexec(const std::filesystem::path& folder);

}  // namespace cv::install
