#pragma once
// One installer at a time per install folder: install, repair and verify hold an exclusive lock on the file
// "lock" of the state folder ".cvl" for their whole run. The kernel drops it when the process ends, so a crash
// never leaves a folder locked.

#include <filesystem>
#include <optional>

#include "error.hpp"
#include "install/beneath.hpp"

namespace cv::install {

// Held while it lives.
class [[nodiscard]] FolderLock {
 public:
  explicit FolderLock(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

// The lock file of the install folder `root`.
std::filesystem::path lock_file(const std::filesystem::path& root);

// "file-locked: {root}: another installer is working in this folder", with the code "file-locked".
Error locked_elsewhere(const std::filesystem::path& root);

// Takes the lock on `file`, opened at `path` as a lock file of `root`, at once. Empty when, once locked, the file
// is no longer the one at `path`: its holder gave the folder back meanwhile, and the lock guards nothing.
Result<std::optional<FolderLock>> lock_opened(Fd file, const std::filesystem::path& path,
                                              const std::filesystem::path& root);

// Takes the lock at once, creating the state folder when needed. Another holder (another process, or another
// lock of this one) gives "file-locked: {root}: ..." with the code "file-locked"; else the operating system's
// error on the folder or the lock file, which it names.
Result<FolderLock> lock_install_folder(const std::filesystem::path& root);

}  // namespace cv::install
