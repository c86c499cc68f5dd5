/*
 * Reads and writes files through raw descriptors, with interrupted calls and short writes handled
 * in the loops here. Fd owns a descriptor; the open helpers hand one out only for a regular file,
 * and the loops take the bare number without owning it. Atomic writes join the steps in a fixed
 * order: fresh temporary, full write, flush, rename.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "text.hpp"

namespace cv {
namespace {

// Gives a negative number with errno set on failure. It retries only once, so an entry that
// reappears in between ends as EEXIST.
int open_exclusive(const std::filesystem::path& path, unsigned mode) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path.c_str(), flags, mode);
  if (fd < 0 && errno == EEXIST) {
    // A temporary file left by a crash: remove the entry itself (never what a link points to) and retry.
    ::unlink(path.c_str());
    fd = ::open(path.c_str(), flags, mode);
  }
  return fd;
}

}  // namespace

Fd::Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Status Fd::close() {
  // Given up before closing: Linux frees the number even when close fails, and a second close by
  // the destructor could hit a file opened since.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return fail(os_error(errno));
  return {};
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Fd> open_regular_at(int dir_fd, const char* name, int flags) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | flags));
  if (!fd) return fail(os_error(errno));
  struct stat st {};
  // Looks at the opened file itself, not its name, which could come to mean another file between a
  // check and the open.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

Result<Fd> open_regular(const std::filesystem::path& path) { return open_regular_at(AT_FDCWD, path.c_str()); }

Status write_all(int fd, std::string_view bytes, Writer writer) {
  while (!bytes.empty()) {
    const ssize_t n = writer(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    // Nothing written would be asked for again and again.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status pwrite_all(int fd, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A return of zero sets no errno, so EIO stands in for it.
    if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<std::string> read_all(int fd, std::uint64_t cap) {
  std::string out;
  // A file's known size spares the copies of a growing string: manifests and indexes run to megabytes.
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(std::min(static_cast<std::uint64_t>(st.st_size), cap));
  char buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    // Counts the bytes really read, as the file may grow after its size was taken. With a cap of
    // 100000, two reads of 65536 bytes fail at the second; exactly 100000 bytes pass.
    if (out.size() + static_cast<std::uint64_t>(n) > cap) return fail("file exceeds {} bytes", cap);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap) {
  const auto fd = CV_TRY(open_regular(path));
  return read_all(fd.get(), cap);
}

Status write_file_atomic_unique(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                                bool sync_folder, std::string_view fallback_name) {
  static std::atomic<std::uint64_t> counter{0};
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  const auto name = target.filename();
  const bool usable = !name.empty() && name != "." && name != ".." && is_valid_utf8(name.native());
  // For index.json in process 42 the first write uses .index.json.tmp.42.0, in the target's own
  // folder because rename cannot cross file systems.
  const auto temp = folder / fmt::format(".{}.tmp.{}.{}", usable ? name.native() : std::string(fallback_name),
                                         ::getpid(), counter.fetch_add(1));
  return write_file_atomic(target, bytes, {.temp_path = temp, .mode = mode, .sync_folder = sync_folder});
}

bool is_file_at(int fd, const std::filesystem::path& path) {
  struct stat held {};
  struct stat named {};
  // An inode number is unique only within its device, so both must match. A path that is gone
  // gives false.
  return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

Status create_folders(const std::filesystem::path& folder, std::vector<std::filesystem::path>* made) {
  std::vector<std::filesystem::path> missing;  // innermost first
  // For a/b/c where only a exists, this collects a/b/c and then a/b; the loop below goes
  // backwards, so parents are made first.
  for (auto path = folder; !path.empty(); path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(os_error_with(path.string(), errno));
    missing.push_back(path);
    // The root is its own parent; without this stop the walk could go on forever.
    if (path == path.parent_path()) break;
  }
  for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
    // Another process may have made the folder since the stat: EEXIST is then no failure, but the
    // folder is not listed in made.
    if (::mkdir(path->c_str(), 0777) == 0) {
      if (made) made->push_back(*path);
    } else if (errno != EEXIST) {
      return fail(os_error_with(path->string(), errno));
    }
  }
  return {};
}

Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how) {
  const std::filesystem::path temp = how.temp_path ? *how.temp_path : std::filesystem::path(target.native() + ".tmp");
  {
    const Fd f(open_exclusive(temp, how.mode));
    if (!f) return fail(os_error(errno));
    if (auto written = write_all(f.get(), bytes); !written) {
      ::unlink(temp.c_str());
      return written;
    }
    // The data must reach the disk before the rename, or a power cut could leave the target's name
    // on an empty file.
    if (::fsync(f.get()) != 0) {
      // The unlink may overwrite errno, so the cause is kept first.
      const int err = errno;
      ::unlink(temp.c_str());
      return fail(os_error(err));
    }
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(os_error(err));
  }
  if (how.sync_folder) {
    const auto parent = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    const Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The new content is already in place by now, so the outcome of this flush does not change the
    // result.
    if (dir) ::fsync(dir.get());
  }
  return {};
}

}  // namespace cv
