#include "folder_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.hpp"
#include "install/index.hpp"
#include "install/plan.hpp"

namespace cv::tool {
namespace {

std::optional<struct stat> identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

Result<FolderClaim> FolderClaim::take(const std::filesystem::path& root, BeforeRemoval before_removal) {
  FolderClaim claim(std::move(before_removal));
  const auto state = install::state_dir(root);
  if (Status made = claim.make_folders(state); !made) {
    claim.give_back();
    return fail(std::move(made.error()));
  }
  claim.make_lock_file(state / "lock");
  auto lock = install::lock_install_folder(root);
  if (!lock) {
    claim.give_back();
    return fail(std::move(lock.error()));
  }
  claim.lock_.emplace(std::move(*lock));
  // Made here, under the lock, so that a failed run can tell its own staging folders from those of an earlier run.
  for (const auto& staging : {install::staging_chunks_dir(root), install::staging_files_dir(root)}) {
    if (Status made = claim.make_folders(staging); !made) {
      claim.give_back();
      return fail(std::move(made.error()));
    }
  }
  return claim;
}

void FolderClaim::give_back() {
  // Only the holder of the lock removes its file: a run that waits for it takes the lock on the removed file,
  // sees that it is no longer the one in the folder and makes a new one.
  if (lock_ && lock_file_) remove_made(*lock_file_, ::unlink);
  lock_file_.reset();
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) remove_made(*it, ::rmdir);
  folders_.clear();
}

Status FolderClaim::make_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> made;
  Status status = create_folders(folder, &made);
  for (auto& path : made)
    if (const auto st = identity(path)) folders_.push_back({std::move(path), st->st_dev, st->st_ino});
  return status;
}

void FolderClaim::make_lock_file(const std::filesystem::path& path) {
  // When the file is there already, or cannot be made, the lock finds it or names the reason.
  const Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  struct stat st {};
  if (file && ::fstat(file.get(), &st) == 0) lock_file_ = Made{path, st.st_dev, st.st_ino};
}

void FolderClaim::remove_made(const Made& made, int (*remove_path)(const char*)) const {
  const auto st = identity(made.path);
  if (!st || st->st_dev != made.device || st->st_ino != made.inode) return;
  if (before_removal_) before_removal_(made.path);
  // rmdir refuses a folder that is no longer empty; whatever stays is not this run's to take.
  (void)remove_path(made.path.c_str());
}

}  // namespace cv::tool
