/*
 * Makes an NTFS image in a temporary folder and mounts it in a private mount namespace. A test
 * asks unavailable() first, as the constructor throws where mounting is impossible. The destructor
 * unmounts before the members go, so the temporary folder is removed only after that.
 */
#include "ntfs_mount.hpp"

#include <fmt/format.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace cv::testkit {
namespace {

bool on_path(const char* program) {
  return std::system(fmt::format("command -v {} >/dev/null 2>&1", program).c_str()) == 0;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

}  // namespace

std::optional<std::string> NtfsMount::unavailable() {
  if (::geteuid() != 0) return "mounting needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
  if (!on_path("mkntfs") || !on_path("ntfs-3g")) return "ntfs-3g is not installed";
  // Tries it in a child process, which leaves the caller's own namespace as it was.
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) return "mounting is not allowed";
  return std::nullopt;
}

NtfsMount::NtfsMount() : at_(dir_ / "ntfs") {
  // Without MS_PRIVATE the new mount could spread back to the namespace this one was copied from.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error("no mount namespace of the test's own");
  const auto image = (dir_ / "ntfs.img").string();
  std::filesystem::create_directories(at_);
  run(fmt::format("truncate -s 256M '{}' && mkntfs -F -Q -f '{}' >/dev/null 2>&1", image, image));
  run(fmt::format("ntfs-3g '{}' '{}'", image, at_.string()));
}

NtfsMount::~NtfsMount() {
  // If the file system is still busy, it is detached now and released once its last user is done.
  if (::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
}

}  // namespace cv::testkit
