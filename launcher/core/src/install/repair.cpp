#include "install/repair.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "install/beneath.hpp"
#include "install/control.hpp"
#include "install/sha256.hpp"

namespace cv::install {
namespace {

constexpr std::size_t kReadPiece = 1 << 20;

bool regular_of_size(const struct stat& st, std::uint64_t size) {
  return S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == size;
}

// The hash of the file's bytes, read up to one byte past `size` so that a file that grew is noticed without
// reading it all; nothing when a read fails or the length is not `size`.
std::optional<std::string> hash_exactly(int fd, std::uint64_t size, std::string& buffer,
                                        std::atomic<std::uint64_t>& done_bytes) {
  Sha256 sha;
  std::uint64_t total = 0;
  while (total <= size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - 1, size - total) + 1);
    const ssize_t n = ::read(fd, buffer.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    total += static_cast<std::uint64_t>(n);
    done_bytes += static_cast<std::uint64_t>(n);
  }
  if (total != size) return std::nullopt;
  return sha.hex();
}

// The file's fresh index entry when it holds exactly the manifest's bytes. Anything but a regular file of the
// recorded size is refused before it is opened, so a FIFO or a device at a game path cannot block the scan.
std::optional<IndexEntry> check_file(const std::filesystem::path& root, const FileEntry& file, std::string& buffer,
                                     std::atomic<std::uint64_t>& done_bytes) {
  auto entry = stat_beneath(root, file.path);
  if (!entry || !regular_of_size(*entry, file.size)) return std::nullopt;
  auto fd = open_beneath(root, file.path, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !regular_of_size(st, file.size)) return std::nullopt;
  auto hash = hash_exactly(fd->get(), file.size, buffer, done_bytes);
  if (!hash || *hash != file.sha256) return std::nullopt;
  return IndexEntry{file.size, mtime_ns(st), std::move(*hash)};
}

}  // namespace

Result<std::vector<std::string>> verify_files(const Installer& installer, const Manifest& manifest,
                                              std::atomic<std::uint64_t>& done_bytes,
                                              std::atomic<std::uint64_t>& done_files) {
  InstallIndex index = installer.load_index();
  std::vector<std::string> failed;
  std::string buffer(kReadPiece, '\0');
  for (const FileEntry& file : manifest.files) {
    if (installer.control->cancelled()) return fail(cancelled_error());
    const std::uint64_t base = done_bytes.load();
    if (auto entry = check_file(installer.root, file, buffer, done_bytes)) {
      index.insert_or_assign(file.path, std::move(*entry));
    } else {
      index.erase(file.path);
      failed.push_back(file.path);
    }
    done_bytes.store(base + file.size);
    ++done_files;
  }
  if (auto saved = installer.save_index(index); !saved) return fail(std::move(saved.error()));
  return failed;
}

}  // namespace cv::install
