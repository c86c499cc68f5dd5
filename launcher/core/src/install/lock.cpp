#include "install/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "install/index.hpp"

namespace cv::install {

Result<FolderLock> lock_install_folder(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir(root), ec);
  if (ec) return fail(os_error(ec.value()));
  // Close-on-exec: a game started by the launcher must not inherit the lock and keep it after the launcher.
  Fd fd(::open((state_dir(root) / "lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return fail(os_error(errno));
  int locked = 0;
  while ((locked = ::flock(fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked == 0) return FolderLock(std::move(fd));
  if (errno != EWOULDBLOCK) return fail(os_error(errno));
  return fail(Error("another installer is working in this folder")
                  .context(fmt::format("file-locked: {}", root.string()), "file-locked"));
}

}  // namespace cv::install
