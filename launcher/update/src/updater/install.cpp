#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "fs.hpp"

namespace cv::updater {
namespace {

std::string saved_prefix(const std::filesystem::path& program) { return program.filename().string() + ".update-"; }

std::filesystem::path folder_of(const std::filesystem::path& program) {
  return program.parent_path().empty() ? std::filesystem::path(".") : program.parent_path();
}

// How often a lock is taken again when the program was replaced between its open and its lock.
constexpr int kLockTries = 3;

}  // namespace

Result<Fd> lock_program(const std::filesystem::path& program, const std::function<void()>& opened) {
  // An update finishing meanwhile renames a new file over the program; a lock on the old one guards nothing.
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    Fd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return fail(os_error_with("program", errno));
    if (opened) opened();
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) break;
      return fail(os_error_with("lock program", errno));
    }
    if (is_file_at(fd.get(), program)) return fd;
  }
  return fail("another update of this program is under way");
}

namespace {

// Only the holder of the lock saves packages, so any saved file found under it is a leftover. Each entry itself is
// removed, never what a link points to.
void remove_leftovers(const std::filesystem::path& program) {
  const std::string prefix = saved_prefix(program);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder_of(program), ec))
    if (entry.path().filename().string().starts_with(prefix)) ::unlink(entry.path().c_str());
}

// The saved file, removed again unless it has been renamed into place.
class SavedFile {
 public:
  SavedFile() = default;
  ~SavedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !installed_) ::unlink(path_.c_str());
  }
  SavedFile(const SavedFile&) = delete;
  SavedFile& operator=(const SavedFile&) = delete;

  Status open(const std::filesystem::path& program) {
    std::string name = (folder_of(program) / (saved_prefix(program) + "XXXXXX")).string();
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) return fail(os_error_with("create " + saved_prefix(program), errno));
    path_ = std::move(name);
    return {};
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(os_error_with("save package", errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  [[nodiscard]] Status flush() {
    if (::fsync(fd_) != 0) return fail(os_error_with("save package", errno));
    return {};
  }

  [[nodiscard]] Result<std::string> read_back() {
    std::string saved;
    char buf[1 << 16];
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
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(os_error_with("close package", errno));
    return {};
  }

  [[nodiscard]] Status rename_over(const std::filesystem::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return fail(os_error_with("replace program", errno));
    installed_ = true;
    return {};
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool installed_ = false;
};

void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

Status install_package(const std::filesystem::path& program, const Fill& fill, const SavedCheck& check) {
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0) return fail(os_error_with("program", errno));
  if (!S_ISREG(st.st_mode)) return fail("program is not a regular file");
  const auto lock = CV_TRY(lock_program(program));
  remove_leftovers(program);
  SavedFile saved;
  CV_TRY(saved.open(program));
  CV_TRY(fill([&saved](std::string_view piece) { return saved.write_all(piece); }));
  CV_TRY(saved.flush());
  const auto bytes = CV_TRY(saved.read_back());
  CV_TRY(check(bytes));
  CV_TRY(saved.finish(st.st_mode & 07777));
  CV_TRY(saved.rename_over(program));
  // The new program is in place; the folder flush only makes that survive a power cut.
  sync_folder(folder_of(program));
  return {};
}

}  // namespace cv::updater
