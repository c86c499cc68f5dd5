#pragma once
// Small file systems of a test's own: a tmpfs mounted for a scope, inside a mount namespace of the test's own.

#include <sched.h>
#include <sys/mount.h>

#include <filesystem>

namespace cv::test {

// A tmpfs for the scope of a test; the test has a mount namespace of its own, so none outlives it.
class Tmpfs {
 public:
  Tmpfs(std::filesystem::path at, const char* options, unsigned long flags = 0) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", flags, options) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool mounted() const { return mounted_; }
  bool make_read_only() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }
  const std::filesystem::path& path() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

inline bool own_mount_namespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

}  // namespace cv::test
