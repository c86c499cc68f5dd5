#include "install/file_mode.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace cv::install {
namespace {

// How file systems without Unix file modes answer a chmod they cannot keep; any other failure is a failure.
bool keeps_no_modes(int error) { return error == EPERM || error == ENOSYS || error == EOPNOTSUPP; }

// A program serves where its owner can read and run it, any other file where its owner can read it.
bool serves(unsigned shown, unsigned mode) {
  const unsigned needed = (mode & S_IXUSR) != 0 ? S_IRUSR | S_IXUSR : S_IRUSR;
  return (shown & needed) == needed;
}

}  // namespace

Result<bool> give_mode(int fd, unsigned mode, Chmod chmod) {
  const int refused = chmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  if (refused != 0 && !keeps_no_modes(refused)) return fail(os_error(refused));
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  const unsigned shown = st.st_mode & 07777;
  if (shown == mode) return true;
  if (serves(shown, mode)) return false;
  const std::string chmod_said = refused != 0 ? fmt::format(" (chmod: {})", os_error(refused).render()) : "";
  return fail(Error(fmt::format("the file system keeps no Unix file modes{}, and the mode it shows ({:04o}) does not "
                                "let the owner {} the file",
                                chmod_said, shown, (mode & S_IXUSR) != 0 ? "run" : "read"),
                    ErrorKind::os));
}

}  // namespace cv::install
