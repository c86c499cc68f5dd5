#include "install/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs.hpp"
#include "install/index.hpp"

namespace cv::install {
namespace {

// Whether `fd` is still the file at `path`. A run that made the folder and then failed removes it, lock file and
// all, while it holds the lock: a lock taken meanwhile on the removed file would guard nothing.
bool still_there(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

}  // namespace

Result<FolderLock> lock_install_folder(const std::filesystem::path& root) {
  const auto path = state_dir(root) / "lock";
  for (;;) {
    if (auto made = create_folders(state_dir(root)); !made) return fail(std::move(made.error()));
    // Close-on-exec: a game started by the launcher must not inherit the lock and keep it after the launcher.
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(os_error_with(path.string(), errno));
    int locked = 0;
    while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0 && errno == EWOULDBLOCK)
      return fail(Error("another installer is working in this folder")
                      .context(fmt::format("file-locked: {}", root.string()), "file-locked"));
    if (locked != 0) return fail(os_error_with(path.string(), errno));
    if (still_there(fd.get(), path)) return FolderLock(std::move(fd));
  }
}

}  // namespace cv::install
