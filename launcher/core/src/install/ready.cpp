#include "install/ready.hpp"

#include "install/control.hpp"

namespace cv::install {

void Ready::add(const Sha256Digest& hash) {
  {
    std::lock_guard lock(mutex_);
    arrived_.emplace(hash);
  }
  changed_.notify_all();
}

void Ready::add_in_place(const Sha256Digest& hash) {
  {
    std::lock_guard lock(mutex_);
    in_place_.emplace(hash);
    arrived_.emplace(hash);
  }
  changed_.notify_all();
}

bool Ready::in_place(const Sha256Digest& hash) const {
  std::lock_guard lock(mutex_);
  return in_place_.contains(hash);
}

bool Ready::put_mem(const Sha256Digest& hash, SharedBytes bytes) {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t length = bytes->size();
    if (length > memory_cap_ - memory_bytes_) return false;
    // The plan lists each chunk once; a second hand-over of the same chunk must not be counted twice.
    if (in_memory_.try_emplace(hash, std::move(bytes)).second) memory_bytes_ += length;
    arrived_.emplace(hash);
  }
  changed_.notify_all();
  return true;
}

bool Ready::has_arrived(const Sha256Digest& hash) const {
  std::lock_guard lock(mutex_);
  return arrived_.contains(hash);
}

SharedBytes Ready::get_mem(const Sha256Digest& hash) const {
  std::lock_guard lock(mutex_);
  const auto found = in_memory_.find(hash);
  return found == in_memory_.end() ? nullptr : found->second;
}

bool Ready::take_mem(const Sha256Digest& hash) {
  std::lock_guard lock(mutex_);
  const auto found = in_memory_.find(hash);
  if (found == in_memory_.end()) return false;
  memory_bytes_ -= found->second->size();
  in_memory_.erase(found);
  return true;
}

std::uint64_t Ready::memory_bytes() const {
  std::lock_guard lock(mutex_);
  return memory_bytes_;
}

std::vector<std::pair<Sha256Digest, SharedBytes>> Ready::held() const {
  std::lock_guard lock(mutex_);
  return {in_memory_.begin(), in_memory_.end()};
}

void Ready::end(bool failed) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failed_ = failed_ || failed;
  }
  changed_.notify_all();
}

Result<bool> Ready::wait(const Sha256Digest& hash, const Control& control) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, control.cancel_token(), [&] { return failed_ || ended_ || arrived_.contains(hash); });
  if (failed_) return fail("download failed");
  if (arrived_.contains(hash)) return true;
  if (ended_) return false;
  return fail(cancelled_error());
}

}  // namespace cv::install
