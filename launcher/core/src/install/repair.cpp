#include "install/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <future>
#include <numeric>
#include <optional>
#include <thread>

#include "digest.hpp"
#include "install/beneath.hpp"
#include "install/control.hpp"
#include "install/file_mode.hpp"

namespace cv::install {
namespace {

bool regular_of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// A file the scan found intact: its fresh index entry and what the scan saw of it.
struct Found {
  IndexEntry entry;
  Seen seen;
};

// The file's fresh index entry when it holds exactly the manifest's bytes. Anything but a regular file of the
// recorded size is refused before it is opened, so a FIFO or a device at a game path cannot block the scan.
std::optional<Found> check_file(Folders& folders, const FileEntry& file, std::string& buffer,
                                std::atomic<std::uint64_t>& done_bytes, std::uint64_t& read) {
  auto entry = folders.stat(file.path);
  if (!entry || !regular_of_size(*entry, file.size)) return std::nullopt;
  // Whatever may replace the file before it is opened is read as it is: a FIFO does not block a non-blocking
  // read, and anything but these bytes fails the hash or the length.
  auto fd = folders.open(file.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto hash = hash_exactly(fd->get(), file.size, buffer, done_bytes, read);
  if (!hash || *hash != file.sha256) return std::nullopt;
  return Found{{file.size, mtime_ns(*entry), hash->hex()}, seen_of(*entry)};
}

// What each file turned out to be, hashed on `threads` threads; false when a cancel stopped the scan.
bool check_all(const InstallFolder& folder, const Control& control, const std::vector<FileEntry>& files,
               std::size_t threads, std::vector<std::optional<Found>>& found, std::atomic<std::uint64_t>& done_bytes,
               std::atomic<std::uint64_t>& done_files) {
  // Large files first, so that none starts last and leaves one thread hashing alone at the end. Smaller ones
  // keep the manifest's order, where the files of a folder follow each other.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::ranges::stable_sort(order, std::greater{},
                           [&](std::size_t i) { return std::max<std::uint64_t>(files[i].size, kReadPiece); });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  const auto work = [&] {
    std::string buffer(kReadPiece, '\0');
    Folders folders(folder.root);
    for (std::size_t k = next++; k < order.size(); k = next++) {
      if (control.cancelled()) {
        cancelled = true;
        return;
      }
      const FileEntry& file = files[order[k]];
      std::uint64_t read = 0;
      found[order[k]] = check_file(folders, file, buffer, done_bytes, read);
      // Skipped and short files count in full, a grown one no more than its size.
      done_bytes += file.size - read;
      ++done_files;
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < std::min(threads, order.size()); ++i) helpers.emplace_back(work);
    work();
  }
  return !cancelled;
}

enum class Recheck { as_seen, mode_set, changed };

// How a file the scan found intact lies now. A mode other than the install's is set on the open file once it
// shows itself as the one the scan saw: whatever was put at the path since is left alone. Where the file system
// keeps no modes, a file whose mode serves is as it should be; one whose mode does not is assembled again, which
// says why when a new file cannot get its mode either.
Recheck recheck(Folders& folders, const FileEntry& file, const Seen& seen, Chmod chmod) {
  const auto st = folders.stat(file.path);
  if (!st || seen_of(*st) != seen) return Recheck::changed;
  if ((st->st_mode & 07777) == file.mode()) return Recheck::as_seen;
  const auto fd = folders.open(file.path, O_RDONLY | O_NONBLOCK);
  struct stat opened {};
  if (!fd || ::fstat(fd->get(), &opened) != 0 || seen_of(opened) != seen) return Recheck::changed;
  const auto given = give_mode(fd->get(), file.mode(), chmod);
  if (!given) return Recheck::changed;
  return *given ? Recheck::mode_set : Recheck::as_seen;
}

// Whether the entry was new or different.
bool put(InstallIndex& index, const std::string& path, IndexEntry entry) {
  const auto [at, added] = index.try_emplace(path);
  if (!added && at->second == entry) return false;
  at->second = std::move(entry);
  return true;
}

}  // namespace

std::optional<Sha256Digest> hash_exactly(int fd, std::uint64_t size, std::string& buffer,
                                         std::atomic<std::uint64_t>& done_bytes, std::uint64_t& read, Reader reader) {
  Sha256 sha;
  // To the end, where a read gives nothing: some file systems read short before it. A file that grew is noticed
  // one byte past its size, without reading on.
  while (read <= size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - 1, size - read) + 1);
    const ssize_t n = reader(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    read += static_cast<std::uint64_t>(n);
    done_bytes += static_cast<std::uint64_t>(n);
  }
  if (read != size) return std::nullopt;
  return sha.digest();
}

std::size_t hash_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16); }

Result<Verified> verify_files(const InstallFolder& folder, const Control& control, const Manifest& manifest,
                              std::atomic<std::uint64_t>& done_bytes, std::atomic<std::uint64_t>& done_files) {
  std::vector<std::optional<Found>> found(manifest.files.size());
  // Read while the files are hashed: for a build of many small files, reading them takes as long as the hashing.
  auto read = std::async(std::launch::async, [&] { return std::pair{folder.read_index(), folder.installed()}; });
  const bool scanned = check_all(folder, control, manifest.files, hash_threads(), found, done_bytes, done_files);
  auto [index, installed] = read.get();
  if (!scanned) return fail(cancelled_error());
  Verified verified{.failed = {},
                    .intact = std::vector<std::optional<Seen>>(found.size()),
                    .index = std::move(index),
                    .installed = std::move(installed)};
  CV_TRY(folder.update_index(verified.index, [&](InstallIndex& index) {
    bool changed = false;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      const std::string& path = manifest.files[i].path;
      if (!found[i]) {
        verified.failed.push_back(path);
        changed = index.erase(path) > 0 || changed;
        continue;
      }
      verified.intact[i] = found[i]->seen;
      changed = put(index, path, std::move(found[i]->entry)) || changed;
    }
    return changed;
  }));
  return verified;
}

Repaired recheck_intact(const InstallFolder& folder, const Manifest& manifest, Verified& verified, Chmod chmod) {
  Folders folders(folder.root);
  Repaired repaired;
  verified.failed.clear();
  for (std::size_t i = 0; i < verified.intact.size(); ++i) {
    const FileEntry& file = manifest.files[i];
    std::optional<Seen>& seen = verified.intact[i];
    if (seen) {
      const Recheck now = recheck(folders, file, *seen, chmod);
      if (now == Recheck::as_seen) continue;
      if (now == Recheck::mode_set) {
        repaired.files.push_back(file.path);
        ++repaired.modes_set;
        continue;
      }
      seen.reset();
    }
    verified.failed.push_back(file.path);
    repaired.files.push_back(file.path);
  }
  return repaired;
}

}  // namespace cv::install
