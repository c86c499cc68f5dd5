#pragma once
// An NTFS file system of a test's own: a small image made with mkntfs and mounted through ntfs-3g (FUSE) with its
// default options, as a player's NTFS drive is: every file shows 0777, a chmod is accepted and changes nothing, a
// rename cannot refuse to replace, and a file removed while open stays as a hidden file until it is closed.

#include <filesystem>
#include <optional>
#include <string>

#include "testkit.hpp"

namespace cv::testkit {

class NtfsMount {
 public:
  // Why no such mount can be made here (not root, no /dev/fuse, no ntfs-3g, no mount namespace), or nothing.
  static std::optional<std::string> unavailable();

  // Mounts a fresh image in a mount namespace of the calling thread's own, which the processes and threads it
  // starts afterwards share. Throws when that fails.
  NtfsMount();
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;

  const std::filesystem::path& path() const { return at_; }

 private:
  TempDir dir_;
  std::filesystem::path at_;
};

}  // namespace cv::testkit
