#pragma once
// Game files named by manifest paths, reached beneath the install root. Every folder on the way and the file
// itself are taken as they are, never through a symbolic link, so a planted link cannot lead a query or a read
// outside the root. The root itself is the player's choice and may be a link.

#include <sys/stat.h>

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace cv::install {

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  // Closes now; a late write error (a network file system may report one only here) is the result.
  Status close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Metadata of the entry itself (a link is reported as a link). A path that safe_rel_path refuses fails.
Result<struct stat> stat_beneath(const std::filesystem::path& root, std::string_view rel);
// open(2) of the entry with `flags` plus O_NOFOLLOW and O_CLOEXEC; a file it creates gets 0666 less the umask.
Result<Fd> open_beneath(const std::filesystem::path& root, std::string_view rel, int flags);

}  // namespace cv::install
