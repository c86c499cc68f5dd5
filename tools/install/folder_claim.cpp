#include "folder_claim.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <random>
#include <span>

#include "fs.hpp"
#include "install/index.hpp"
#include "install/plan.hpp"

namespace cv::tool {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<struct stat> identity(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The process that gave `name` to something it builds or takes away at `path` (name_beside), if `name` is one.
std::optional<pid_t> builder_of(std::string_view name, const fs::path& path) {
  const std::string prefix = "." + path.filename().string() + ".";
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  const auto dash = name.find('-');
  if (dash == std::string_view::npos || name.size() - dash - 1 != 8 ||
      !std::ranges::all_of(name.substr(dash + 1),
                           [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + dash, pid);
  if (error != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

// Removes `at` where it is what a run builds there: with `below` the names that follow it down to the lock file, a
// folder that holds nothing or only the next of them, or the empty lock file itself. True when nothing is left.
bool remove_built(const fs::path& at, std::span<const std::string> below) {
  const auto st = identity(at);
  if (!st) return errno == ENOENT;
  if (below.empty()) return S_ISREG(st->st_mode) && st->st_size == 0 && ::unlink(at.c_str()) == 0;
  if (!S_ISDIR(st->st_mode)) return false;
  std::error_code ec;
  for (fs::directory_iterator it(at, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename() != below.front()) return false;
  return !ec && remove_built(at / below.front(), below.subspan(1)) && ::rmdir(at.c_str()) == 0;
}

// What a run that is gone (killed while it built or took away) left beside `path` under a name of its own, down to
// the lock file `lock` below `path`, goes. A run that still lives keeps its own, and so does one that holds anything
// else.
void remove_left_behind(const fs::path& path, const fs::path& lock) {
  std::vector<std::string> below;
  for (const fs::path& piece : lock.lexically_relative(path)) below.push_back(piece.string());
  std::vector<fs::path> left;
  std::error_code ec;
  for (fs::directory_iterator it(path.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (const auto pid = builder_of(it->path().filename().string(), path);
        pid && ::kill(*pid, 0) != 0 && errno == ESRCH)
      left.push_back(it->path());
  for (const fs::path& at : left) (void)remove_built(at, below);
}

// A folder that holds someone's files is never installed into: the game's files would replace theirs of the same
// names. An empty folder, or one with install state, is an install folder; the state folder that a run builds there
// under a name of its own is no one else's file, nor is the state folder that such a run puts in place while the
// folder is read.
Status refuse_foreign(const fs::path& root) {
  const fs::path state = install::state_dir(root);
  std::error_code ec;
  if (!fs::is_directory(root, ec) || fs::exists(fs::symlink_status(state, ec))) return {};
  bool others = false;
  for (fs::directory_iterator it(root, ec); !ec && !others && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path name = it->path().filename();
    others = name != state.filename() && !builder_of(name.string(), state);
  }
  if (!others) return {};
  return fail(Error::with_code(kNotAnInstall,
                               "the folder holds files but no install state (.cvl); name a new or an empty folder")
                  .context(root.string()));
}

// The outermost of `path` and the folders above it that is missing, if one is.
std::optional<fs::path> first_missing(const fs::path& path) {
  std::optional<fs::path> missing;
  for (auto at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 || errno != ENOENT) break;
    missing = at;
    if (at == at.parent_path()) break;
  }
  return missing;
}

// A name beside `path`, for what is put in place there or taken away from there.
fs::path name_beside(const fs::path& path) {
  return path.parent_path() /
         fmt::format(".{}.{}-{:08x}", path.filename().string(), ::getpid(), std::random_device{}());
}

// `path`, which lies in `from`, as it lies once `from` is at `to`.
fs::path moved(const fs::path& path, const fs::path& from, const fs::path& to) {
  const fs::path below = path.lexically_relative(from);
  return below == "." ? to : to / below;
}

// Moves `from` to `to` in one step unless something is there already. Where the file system lacks the flag for
// that (FUSE), a plain rename replaces at most an empty folder, and a run moves only folders it filled or files to
// names of its own: what it puts in place is never empty.
bool put_unless_there(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  return errno == EINVAL && ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves `path` to a name beside it that is this process's own, so that nothing else is there to be replaced.
std::optional<fs::path> move_aside(const fs::path& path) {
  const fs::path away = name_beside(path);
  if (put_unless_there(path, away)) return away;
  return std::nullopt;
}

// Whether `folder` holds the file of that identity, under whatever name: FUSE keeps a file removed while another
// process has it open as a hidden file in its folder, until that process closes it.
bool holds(const fs::path& folder, dev_t device, ino_t inode) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (const auto st = identity(it->path()); st && st->st_dev == device && st->st_ino == inode) return true;
  return false;
}

}  // namespace

Result<FolderClaim> FolderClaim::take(const fs::path& root, BeforeRemoval before_removal) {
  remove_left_behind(install::state_dir(root), install::lock_file(root));
  CV_TRY(refuse_foreign(root));
  FolderClaim claim(std::move(before_removal));
  claim.lock_.emplace(CV_TRY(claim.lock_state(root)));
  // Made here, under the lock, so that a failed run can tell its own staging folders from those of an earlier run.
  for (const auto& staging : {install::staging_chunks_dir(root), install::staging_files_dir(root)}) {
    if (Status made = claim.make_folders(staging); !made) {
      claim.give_back();
      return fail(std::move(made.error()));
    }
  }
  return claim;
}

// The lock on the file this run puts in place with whatever is missing above it, or else on the one there.
Result<install::FolderLock> FolderClaim::lock_state(const fs::path& root) {
  const fs::path path = install::lock_file(root);
  if (const auto missing = first_missing(path)) {
    auto placed = CV_TRY(put_in_place(*missing, root));
    if (placed) return std::move(*placed);
    // Another run put its own there first; its lock decides.
  }
  Fd file(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // Gone since it was seen, or replaced once locked: the run that held it gave the folder back, and the next run
  // may be putting its own in place.
  if (!file) return fail(errno == ENOENT ? install::locked_elsewhere(root) : os_error_with(path.string(), errno));
  auto lock = CV_TRY(install::lock_opened(std::move(file), path, root));
  if (!lock) return fail(install::locked_elsewhere(root));
  return std::move(*lock);
}

// Builds `missing` and what lies below it down to the lock file under another name, locks the lock file and puts
// the whole in place. Empty when another run put its own there first.
Result<std::optional<install::FolderLock>> FolderClaim::put_in_place(const fs::path& missing, const fs::path& root) {
  const fs::path lock_path = install::lock_file(root);
  if (missing == lock_path) return make_lock_file(lock_path, root);
  if (missing != install::state_dir(root)) remove_left_behind(missing, lock_path);
  const fs::path building = name_beside(missing);
  std::vector<Made> built;  // by their names in place
  const auto remove_built = [&] {
    for (auto it = built.rbegin(); it != built.rend(); ++it) remove_made(*it, moved(it->path, missing, building));
  };
  Fd file;
  for (fs::path part = missing;; part /= *lock_path.lexically_relative(part).begin()) {
    const fs::path at = moved(part, missing, building);
    const bool folder = part != lock_path;
    if (folder ? ::mkdir(at.c_str(), 0777) != 0
               : !(file = Fd(::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666)))) {
      const int error = errno;
      remove_built();
      return fail(os_error_with(part.string(), error));
    }
    if (const auto st = identity(at)) built.push_back({part, st->st_dev, st->st_ino});
    if (!folder) break;
  }
  auto lock = install::lock_opened(std::move(file), moved(lock_path, missing, building), root);
  if (lock && *lock && put_unless_there(building, missing)) {
    placed_ = std::move(built);
    return lock;
  }
  const int error = errno;
  // Nobody else knows the name it was built under: the lock goes first, since FUSE keeps a file removed while
  // open as a hidden file in its folder.
  const bool locked = lock && *lock;
  if (lock) lock->reset();
  remove_built();
  if (!lock) return lock;
  if (locked && error != EEXIST && error != ENOTEMPTY) return fail(os_error_with(missing.string(), error));
  return std::nullopt;
}

// Where only the lock file is missing, it is made in place: a file cannot be moved to a name unless something is
// there where the file system lacks both the flag for that and hard links (exFAT). A run that opens it before this
// one locks it takes it, and keeps it. Empty when another run made its own first.
Result<std::optional<install::FolderLock>> FolderClaim::make_lock_file(const fs::path& path, const fs::path& root) {
  Fd file(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file && errno == EEXIST) return std::nullopt;
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return fail(os_error_with(path.string(), errno));
  const Made made{path, st.st_dev, st.st_ino};
  auto lock = install::lock_opened(std::move(file), path, root);
  if (lock && *lock) placed_ = {made};
  if (!lock && lock.error().code() != "file-locked") remove_made(made, path);
  return lock;
}

void FolderClaim::give_back(const net::Sleep& sleep) {
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) remove_made(*it, it->path);
  folders_.clear();
  if (!placed_.empty() && holds_only_what_it_placed()) take_away_placed(sleep);
  placed_.clear();
}

Status FolderClaim::make_folders(const fs::path& folder) {
  std::vector<fs::path> made;
  Status status = create_folders(folder, &made);
  for (auto& path : made)
    if (const auto st = identity(path)) folders_.push_back({std::move(path), st->st_dev, st->st_ino});
  return status;
}

// Whether each folder put in place holds only the next one, the state folder only the lock file.
bool FolderClaim::holds_only_what_it_placed() const {
  for (std::size_t i = 0; i + 1 < placed_.size(); ++i) {
    std::error_code ec;
    fs::directory_iterator it(placed_[i].path, ec);
    if (ec || it == fs::directory_iterator() || it->path().filename() != placed_[i + 1].path.filename()) return false;
    if (it.increment(ec); ec || it != fs::directory_iterator()) return false;
  }
  return true;
}

// Taken away in one rename and removed under the other name, so that a run starting meanwhile finds the whole of
// it, locked, or nothing. Out of reach there, the lock goes before its file (FUSE keeps a file removed while open
// as a hidden file in its folder): a run that opened the file before and locks it now finds it no longer at its
// path, and holds nothing. Whatever another hand put in meanwhile goes back in place with it.
void FolderClaim::take_away_placed(const net::Sleep& sleep) {
  const Made& top = placed_.front();
  const auto st = identity(top.path);
  if (!st || st->st_dev != top.device || st->st_ino != top.inode) return;
  const auto away = move_aside(top.path);
  if (!away) return;
  lock_.reset();
  for (auto it = placed_.rbegin(); it != placed_.rend(); ++it) {
    const fs::path at = moved(it->path, top.path, *away);
    remove_made(*it, at);
    // The lock file: a run that opened it to try it keeps it, hidden in its folder, until it closes it a moment
    // later. A second at the most.
    if (it == placed_.rbegin())
      for (int tries = 0; tries < 100 && holds(at.parent_path(), it->device, it->inode); ++tries) sleep(10ms, {});
  }
  if (const auto left = identity(*away); left && S_ISDIR(left->st_mode)) (void)put_unless_there(*away, top.path);
}

// Through the folder that holds it, once it shows itself there as the one made.
void FolderClaim::remove_made(const Made& made, const fs::path& at) const {
  const fs::path parent = at.has_parent_path() ? at.parent_path() : ".";
  const Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name = at.filename().string();
  struct stat st {};
  if (!folder || ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != made.device ||
      st.st_ino != made.inode)
    return;
  if (before_removal_) before_removal_(at);
  // A folder that is no longer empty stays; whatever is in it is not this run's to take.
  (void)::unlinkat(folder.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

}  // namespace cv::tool
