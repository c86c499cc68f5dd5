/*
 * Replaces the program through a temporary file beside it: write, flush, read back, check, set the
 * mode, rename. SavedFile owns that file and its descriptor, so an early return at any step cleans
 * up through its destructor. The order matters: nothing touches the program's own name until the
 * rename, by which time the bytes are flushed and checked.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace cv::updater {
namespace {

// The saved file, removed again unless it has been renamed into place.
class SavedFile {
 public:
  explicit SavedFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~SavedFile() {
    // finish leaves fd_ at -1, so a closed descriptor is not closed twice. After the rename path_
    // no longer names this file, so nothing is unlinked.
    if (fd_ >= 0) ::close(fd_);
    if (!installed_) ::unlink(path_.c_str());
  }
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

  Status open() {
    // A file left by an interrupted run: remove the entry itself (never what a link points to).
    ::unlink(path_.c_str());
    // O_EXCL fails if something has taken the name again since the unlink. Mode 0600 keeps the
    // file private and not executable until the check has passed; O_RDWR lets read_back use the
    // same descriptor.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail(os_error_with("create " + path_.filename().string(), errno));
    return {};
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_with("save package", errno));
      // write may take fewer bytes than offered; the loop goes on with the rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Flushed before the rename, or a power cut could leave the program's name on incomplete data.
    if (::fsync(fd_) != 0) return fail(os_error_with("save package", errno));
    return {};
  }

  Result<std::string> read_back() {
    std::string saved;
    char buf[1 << 16];
    // pread keeps its own offset because the writes left the file position at the end.
    for (off_t offset = 0;;) {
      const ssize_t n = ::pread(fd_, buf, sizeof buf, offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_with("read saved package", errno));
      if (n == 0) return saved;
      saved.append(buf, static_cast<std::size_t>(n));
      offset += n;
    }
  }

  Status finish(mode_t mode) {
    if (::fchmod(fd_, mode) != 0) return fail(os_error_with("set package mode", errno));
    // Cleared before closing, so that even after a failed close the destructor does not close the
    // same number again.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error_with("close package", errno));
    return {};
  }

  Status rename_over(const std::filesystem::path& target) {
    // Atomic only within one filesystem, which is why the file is saved in the program's folder.
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_with("replace program", errno));
    installed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool installed_ = false;
};

// Returns no error: by now the replacement has already happened.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status install_package(const std::filesystem::path& program, std::string_view package, const SavedCheck& check) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link is refused here instead of being replaced by
  // the rename.
  if (::lstat(program.c_str(), &st) != 0) return fail(os_error_with("program", errno));
  if (!S_ISREG(st.st_mode)) return fail("program is not a regular file");
  SavedFile saved(std::filesystem::path(program.native() + ".update"));
  if (auto s = saved.open(); !s) return s;
  if (auto s = saved.write_all(package); !s) return s;
  auto bytes = saved.read_back();
  if (!bytes) return fail(std::move(bytes.error()));
  if (auto s = check(*bytes); !s) return s;
  // The mask drops the file type bits: 0100755 becomes 0755.
  if (auto s = saved.finish(st.st_mode & 07777); !s) return s;
  if (auto s = saved.rename_over(program); !s) return s;
  // The new program is in place; the folder flush only makes that survive a power cut.
  sync_folder(program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path());
  return {};
}

}  // namespace cv::updater
