#include "install/held.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace cv::install {
namespace {

constexpr std::string_view kHeldSuffix = ".held";

}  // namespace

std::filesystem::path held_file(const std::filesystem::path& folder, const Sha256Digest& h) {
  return folder / (h.hex() + std::string(kHeldSuffix));
}

std::optional<Sha256Digest> held_file_chunk(std::string_view name) {
  if (!name.ends_with(kHeldSuffix)) return std::nullopt;
  return Sha256Digest::from_hex(name.substr(0, name.size() - kHeldSuffix.size()));
}

std::uint64_t usable_held(const struct stat& st, std::uint64_t z) {
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && size <= z ? size : 0;
}

namespace {

// Removes `name` in `folder` only while it still gives the file `held` describes.
void unlink_if_same(int folder, const std::string& name, const struct stat& held) {
  struct stat named {};
  if (::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    ::unlinkat(folder, name.c_str(), 0);
}

}  // namespace

HeldBytes::HeldBytes(const std::filesystem::path& folder, const Chunk& chunk, std::shared_ptr<const net::Clock> clock)
    : folder_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      name_(held_file(folder, chunk.h).filename().string()),
      clock_(std::move(clock)),
      z_(chunk.z) {
  if (!folder_) {
    off_ = true;
    return;
  }
  // Whatever stands at the name and is not a regular file is not ours: it is neither read nor replaced.
  Fd file(::openat(folder_.get(), name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    off_ = errno != ENOENT;
    return;
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    off_ = true;
    return;
  }
  // A file with another name elsewhere is not ours alone: it is neither read nor written, and only its name here
  // goes, for a file of our own.
  if (st.st_nlink != 1) {
    unlink_if_same(folder_.get(), name_, st);
    return;
  }
  file_ = std::move(file);
  found_ = usable_held(st, chunk.z);
  // Longer than the chunk: not its bytes.
  if (found_ != static_cast<std::uint64_t>(st.st_size)) clear();
  written_ = found_;
}

bool HeldBytes::read_back(const std::function<void(std::string_view)>& take) {
  if (found_ == 0) return true;
  std::string buffer(kReadPiece, '\0');
  const Status read = read_region(file_.get(), 0, found_, buffer, [&](std::string_view piece) {
    take(piece);
    return true;
  });
  if (read) return true;
  clear();
  return false;
}

std::size_t HeldBytes::room() const { return std::min<std::uint64_t>(written_ == 0 ? kQuickHeld : kHeldBatch, z_); }

void HeldBytes::add(std::string_view stored) {
  if (off_) return;
  const net::TimePoint now = clock_->now();
  if (batch_.empty()) batch_since_ = now;
  const std::size_t due = batch_.size() - batch_start_;
  if (!batch_.empty() && (batch_.size() + stored.size() > room() || due + stored.size() > kHeldBatch) &&
      !settle(now, stored.size()))
    return;
  if (stored.size() > room()) {
    if (!write_at(stored)) stop();
    return;
  }
  // A batch at a time, the first with room for all of a chunk smaller than one: a chunk followed in memory grows
  // its room once.
  if (batch_.size() + stored.size() > batch_.capacity()) {
    Bytes grown = Bytes::with_capacity(batch_.empty() ? std::min<std::uint64_t>(kHeldBatch, z_) : room());
    if (!batch_.empty()) {
      std::memcpy(grown.data(), batch_.data(), batch_.size());
      grown.set_size(batch_.size());
    }
    batch_ = std::move(grown);
  }
  std::memcpy(batch_.data() + batch_.size(), stored.data(), stored.size());
  batch_.set_size(batch_.size() + stored.size());
  if (batch_.size() - batch_start_ >= kHeldBatch || now - batch_since_ >= kHeldBatchAge) settle(now, 0);
}

bool HeldBytes::settle(net::TimePoint now, std::size_t coming) {
  if (written_ > 0 || !arrives_quickly(now)) return write_batch();
  if (batch_.size() + coming > room()) {
    off_ = true;
    batch_ = Bytes();
    return false;
  }
  batch_start_ = batch_.size();
  batch_since_ = now;
  return true;
}

bool HeldBytes::arrives_quickly(net::TimePoint now) const {
  const std::size_t due = batch_.size() - batch_start_;
  if (due == 0) return true;
  const double taken = std::chrono::duration<double>(now - batch_since_).count();
  if (taken >= std::chrono::duration<double>(kHeldBatchAge).count()) return false;
  // Later batches turn the verdict only by taking a whole second: a fast line's pace varies from batch to batch.
  if (batch_start_ > 0) return true;
  const double rest = static_cast<double>(z_ - batch_.size()) * taken / static_cast<double>(due);
  return rest <= std::chrono::duration<double>(kQuickRest).count();
}

void HeldBytes::clear() {
  batch_.set_size(0);
  batch_start_ = 0;
  written_ = 0;
  if (file_ && ::ftruncate(file_.get(), 0) != 0) remove();
}

std::uint64_t HeldBytes::keep() {
  if (!off_ && !batch_.empty()) write_batch();
  if (written_ == 0) remove();
  return written_;
}

void HeldBytes::keep_whole() {
  if (written_ == 0) {
    remove();
    return;
  }
  if (!off_ && !batch_.empty()) write_batch();
}

void HeldBytes::remove() {
  batch_.set_size(0);
  batch_start_ = 0;
  off_ = true;
  written_ = 0;
  if (!file_) return;
  // Only the file this fetch holds open goes, and only while the name still gives it.
  struct stat held {};
  if (::fstat(file_.get(), &held) == 0) unlink_if_same(folder_.get(), name_, held);
  file_ = Fd();
}

void HeldBytes::stop() {
  off_ = true;
  batch_ = Bytes();
}

bool HeldBytes::write_batch() {
  const bool written = write_at(batch_);
  batch_.set_size(0);
  batch_start_ = 0;
  if (!written) stop();
  return written;
}

bool HeldBytes::write_at(std::string_view bytes) {
  if (!file_) {
    file_ = Fd(::openat(folder_.get(), name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file_) return false;
  }
  if (!pwrite_all(file_.get(), bytes, written_)) return false;
  written_ += bytes.size();
  return true;
}

}  // namespace cv::install
