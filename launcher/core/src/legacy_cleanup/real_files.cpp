#include "legacy_cleanup/real_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include "fs.hpp"
#include "install/beneath.hpp"

namespace cv::legacy_cleanup {
namespace {

// O_NOFOLLOW refuses a link and O_NONBLOCK keeps a planted FIFO from hanging the open; the check of the opened
// entry itself leaves no gap between looking and reading.
std::optional<std::string> read_regular_at(int dir_fd, const char* path) {
  const install::Fd f(::openat(dir_fd, path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!f || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_all(f.get());
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::optional<std::string> read_real_file(const std::filesystem::path& file) {
  return read_regular_at(AT_FDCWD, file.c_str());
}

std::optional<std::string> read_real_file_in(const std::filesystem::path& dir, std::string_view name) {
  const install::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return std::nullopt;
  return read_regular_at(d.get(), std::string(name).c_str());
}

}  // namespace cv::legacy_cleanup
