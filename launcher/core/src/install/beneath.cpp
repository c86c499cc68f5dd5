/*
 * Reaches an entry by opening folders one at a time from the root, then acts on the last name
 * relative to the open folder. Folders keeps the folder of its previous path for the next call,
 * and stat_beneath and open_beneath each make one call on a fresh Folders. Removal opens the
 * folder anew, while move_into is handed one already open.
 */
#include "install/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "install/file_mode.hpp"
#include "manifest.hpp"

namespace cv::install {

namespace {

// The folder `piece` of `dir`, links followed; with `create`, made first when it is missing.
Fd open_folder(int dir, const std::string& piece, bool create) {
  Fd next(::openat(dir, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // EEXIST counts as made, since another thread may create the folder first; the second open then
  // decides. For a dangling link, mkdirat gives EEXIST and that open fails with ENOENT.
  if (!next && errno == ENOENT && create && (::mkdirat(dir, piece.c_str(), 0777) == 0 || errno == EEXIST))
    next = Fd(::openat(dir, piece.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return next;
}

Status copy_all(int from, int to) {
  std::string buffer(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return {};
    if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written)
      return written;
  }
}

// A copy of `part` with `mode`, as `temp` in the entry's folder.
Status copy_beside(const std::filesystem::path& part, const Beneath& at, const std::string& temp, unsigned mode) {
  const Fd from(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return fail(os_error(errno));
  ::unlinkat(at.folder.get(), temp.c_str(), 0);  // left by an interrupted copy
  // O_EXCL would refuse a leftover, hence the unlink before it. The copy stays at 0600 until its
  // content is complete and give_mode runs.
  Fd to(::openat(at.folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return fail(os_error(errno));
  CV_TRY(copy_all(from.get(), to.get()));
  CV_TRY(give_mode(to.get(), mode));
  return to.close();
}

}  // namespace

Result<Beneath> open_folder_of(const std::filesystem::path& root, std::string_view rel, bool create) {
  if (!safe_rel_path(rel)) return fail("unsafe path: {}", rel);
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(os_error(errno));
  std::size_t start = 0;
  // For "a/b/c.txt" this opens a, then b inside it, and leaves start at 4, so the name is "c.txt".
  // Without a slash the root itself is the folder.
  for (std::size_t slash; (slash = rel.find('/', start)) != std::string_view::npos; start = slash + 1) {
    Fd next = open_folder(dir.get(), std::string(rel.substr(start, slash - start)), create);
    if (!next) return fail(os_error(errno));
    dir = std::move(next);
  }
  return Beneath{std::move(dir), std::string(rel.substr(start))};
}

Result<struct stat> stat_beneath(const std::filesystem::path& root, std::string_view rel, bool follow) {
  return Folders(root).stat(rel, follow);
}

Result<Fd> open_beneath(const std::filesystem::path& root, std::string_view rel, int flags) {
  return Folders(root).open(rel, flags);
}

Result<int> Folders::folder_of(std::string_view rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  // folder_rel_ starts empty, which also matches an entry directly in the root, so folder_ is
  // tested too. Emptying folder_ first makes the next call open again after a failure.
  if (!folder_ || folder != folder_rel_) {
    folder_ = Fd();
    auto at = CV_TRY(open_folder_of(root_, rel));
    folder_ = std::move(at.folder);
    folder_rel_ = folder;
  } else if (!safe_rel_path(rel)) {
    // Reusing the folder bypasses the check in open_folder_of, so the new path is checked here.
    return fail("unsafe path: {}", rel);
  }
  // Without a slash, npos + 1 wraps to 0 and the whole path is the name.
  name_ = rel.substr(slash + 1);
  return folder_.get();
}

Result<struct stat> Folders::stat(std::string_view rel, bool follow) {
  const int folder = CV_TRY(folder_of(rel));
  struct stat st {};
  if (::fstatat(folder, name_.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  return st;
}

Result<Fd> Folders::open(std::string_view rel, int flags) {
  const int folder = CV_TRY(folder_of(rel));
  Fd file(::openat(folder, name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return fail(os_error(errno));
  return file;
}

Status remove_beneath(const std::filesystem::path& root, std::string_view rel, bool folder) {
  const auto at = CV_TRY(open_folder_of(root, rel));
  if (::unlinkat(at.folder.get(), at.name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return fail(os_error(errno));
  return {};
}

Status move_into(const std::filesystem::path& part, const Beneath& at, unsigned mode) {
  if (::renameat(AT_FDCWD, part.c_str(), at.folder.get(), at.name.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(os_error(errno));
  const std::string temp = "." + part.filename().string();
  auto copied = copy_beside(part, at, temp, mode);
  // Both names are in the same folder, so this rename does not cross file systems as the first one
  // did.
  if (copied && ::renameat(at.folder.get(), temp.c_str(), at.folder.get(), at.name.c_str()) == 0) {
    ::unlink(part.c_str());
    return {};
  }
  // Taken before the unlink below, which can overwrite errno.
  Error error = copied ? os_error(errno) : std::move(copied.error());
  ::unlinkat(at.folder.get(), temp.c_str(), 0);
  return fail(std::move(error));
}

}  // namespace cv::install
