#pragma once
// The install folder as one run of the tool claims it. The folders down to the state folder and its lock file,
// where missing, are built under another name and put in place in one rename with the lock already taken (a lock
// file missing alone is made in place), and after a failed run taken away in one rename again: a second run finds
// all of them, locked, or none of them. A run that fails or loses gives back only what it made and leaves what it
// found. None of it needs a rename that refuses to replace or hard links, which FUSE file systems lack.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "error.hpp"
#include "install/lock.hpp"
#include "net/clock.hpp"

namespace cv::tool {

// The code of the refusal of a folder that holds files but no install state.
inline constexpr const char* kNotAnInstall = "not-an-install";

// Sees each path the clean-up is about to remove, once it was found to be the one the run made. What the run put
// in place is removed under another name beside it.
using BeforeRemoval = std::function<void(const std::filesystem::path&)>;

class FolderClaim {
 public:
  // Refuses a `root` that holds files but no install state, before anything is made. Then puts in place what is
  // missing of `root`, its state folder and lock file, takes the folder's lock and makes the run's staging
  // folders. A lock held by another run, or given back while this run reached for it, gives "file-locked". When
  // that fails, what this made goes again before the error returns.
  static Result<FolderClaim> take(const std::filesystem::path& root, BeforeRemoval before_removal = {});

  // For a run that failed, while the lock is held: removes each staging folder it made, innermost first, while it
  // is still the folder that was made and empty; then, when they hold nothing else, what it put in place. Where
  // another process still has the lock file open, it waits with `sleep` a moment for it to let go.
  void give_back(const net::Sleep& sleep = net::sleep_for);

 private:
  struct Made {
    std::filesystem::path path;
    dev_t device;
    ino_t inode;
  };

  explicit FolderClaim(BeforeRemoval before_removal) : before_removal_(std::move(before_removal)) {}
  Result<install::FolderLock> lock_state(const std::filesystem::path& root);
  Result<std::optional<install::FolderLock>> put_in_place(const std::filesystem::path& missing,
                                                          const std::filesystem::path& root);
  Result<std::optional<install::FolderLock>> make_lock_file(const std::filesystem::path& path,
                                                            const std::filesystem::path& root);
  Status make_folders(const std::filesystem::path& folder);
  bool holds_only_what_it_placed() const;
  void take_away_placed(const net::Sleep& sleep);
  void remove_made(const Made& made, const std::filesystem::path& at) const;

  BeforeRemoval before_removal_;
  std::vector<Made> placed_;   // put in place at once, outermost first, the lock file last
  std::vector<Made> folders_;  // the staging folders, outermost first
  std::optional<install::FolderLock> lock_;
};

}  // namespace cv::tool
