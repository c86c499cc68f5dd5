#include "install/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "fs.hpp"
#include "install/index.hpp"

namespace cv::install {

std::filesystem::path lock_file(const std::filesystem::path& root) { return state_dir(root) / "lock"; }

Error locked_elsewhere(const std::filesystem::path& root) {
  return Error("another installer is working in this folder")
      .context(fmt::format("file-locked: {}", root.string()), "file-locked");
}

Result<std::optional<FolderLock>> lock_opened(Fd file, const std::filesystem::path& path,
                                              const std::filesystem::path& root) {
  int locked = 0;
  while ((locked = ::flock(file.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0 && errno == EWOULDBLOCK) return fail(locked_elsewhere(root));
  if (locked != 0) return fail(os_error_with(path.string(), errno));
  if (!is_file_at(file.get(), path)) return std::nullopt;
  return FolderLock(std::move(file));
}

Result<FolderLock> lock_install_folder(const std::filesystem::path& root) {
  const auto path = lock_file(root);
  for (;;) {
    if (auto made = create_folders(state_dir(root)); !made) return fail(std::move(made.error()));
    // Close-on-exec: a game started by the launcher must not inherit the lock and keep it after the launcher.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error_with(path.string(), errno));
    // A run that made the folder and then failed takes it away, lock file and all, before it lets go of the lock.
    if (auto lock = CV_TRY(lock_opened(std::move(fd), path, root))) return std::move(*lock);
  }
}

}  // namespace cv::install
