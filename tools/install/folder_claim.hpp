#pragma once
// The install folder as one run of the tool claims it: the folders the run made, the lock file when the run made
// that too, and the folder's lock. A run that fails gives back only what it made and leaves what it found.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "error.hpp"
#include "install/lock.hpp"

namespace cv::tool {

// Sees each path the clean-up is about to remove, once it was found to be the one the run made.
using BeforeRemoval = std::function<void(const std::filesystem::path&)>;

class FolderClaim {
 public:
  // Makes what is missing of `root` and of its state folder, creates the lock file when there is none, takes the
  // folder's lock and makes the run's staging folders. When that fails, what this made goes again before the
  // error returns.
  static Result<FolderClaim> take(const std::filesystem::path& root, BeforeRemoval before_removal = {});

  // For a run that failed, while the lock is held: removes the lock file if this run made it, then each folder
  // it made, innermost first, while it is still the folder that was made and empty.
  void give_back();

 private:
  struct Made {
    std::filesystem::path path;
    dev_t device;
    ino_t inode;
  };

  explicit FolderClaim(BeforeRemoval before_removal) : before_removal_(std::move(before_removal)) {}
  Status make_folders(const std::filesystem::path& folder);
  void make_lock_file(const std::filesystem::path& path);
  void remove_made(const Made& made, int (*remove_path)(const char*)) const;

  BeforeRemoval before_removal_;
  std::vector<Made> folders_;  // outermost first
  std::optional<Made> lock_file_;
  std::optional<install::FolderLock> lock_;
};

}  // namespace cv::tool
