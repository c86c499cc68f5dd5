#include "install/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "manifest.hpp"

namespace cv::install {

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error(errno));
  return {};
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Opens the folder that holds the last piece of `rel`, one piece at a time; `leaf` receives that last piece.
Result<Fd> open_parent(const std::filesystem::path& root, std::string_view rel, std::string& leaf) {
  if (!safe_rel_path(rel)) return fail("unsafe path: {}", rel);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error(errno));
  std::size_t start = 0;
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    const std::string piece(rel.substr(start, slash - start));
    Fd next(::openat(dir.get(), piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return fail(os_error(errno));
    dir = std::move(next);
  }
  leaf = rel.substr(start);
  return dir;
}

}  // namespace

Result<struct stat> stat_beneath(const std::filesystem::path& root, std::string_view rel) {
  std::string leaf;
  auto dir = open_parent(root, rel, leaf);
  if (!dir) return fail(std::move(dir.error()));
  struct stat st {};
  if (::fstatat(dir->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  return st;
}

Result<Fd> open_beneath(const std::filesystem::path& root, std::string_view rel, int flags) {
  std::string leaf;
  auto dir = open_parent(root, rel, leaf);
  if (!dir) return fail(std::move(dir.error()));
  Fd file(::openat(dir->get(), leaf.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(os_error(errno));
  return file;
}

}  // namespace cv::install
