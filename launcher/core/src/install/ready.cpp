#include "install/ready.hpp"

#include "install/control.hpp"

namespace cv::install {

void Ready::add(std::string_view hash) {
  {
    std::lock_guard lock(mutex_);
    arrived_.emplace(hash);
  }
  changed_.notify_all();
}

void Ready::add_in_place(std::string_view hash) {
  {
    std::lock_guard lock(mutex_);
    in_place_.emplace(hash);
    arrived_.emplace(hash);
  }
  changed_.notify_all();
}

bool Ready::in_place(std::string_view hash) const {
  std::lock_guard lock(mutex_);
  return in_place_.contains(std::string(hash));
}

bool Ready::put_mem(std::string_view hash, SharedBytes bytes) {
  {
    std::lock_guard lock(mutex_);
    const std::uint64_t length = bytes->size();
    if (length > memory_cap_ - memory_bytes_) return false;
    // The plan lists each chunk once; a second hand-over of the same chunk must not be counted twice.
    if (in_memory_.try_emplace(std::string(hash), std::move(bytes)).second) memory_bytes_ += length;
    arrived_.emplace(hash);
  }
  changed_.notify_all();
  return true;
}

bool Ready::has_arrived(std::string_view hash) const {
  std::lock_guard lock(mutex_);
  return arrived_.contains(std::string(hash));
}

SharedBytes Ready::get_mem(std::string_view hash) const {
  std::lock_guard lock(mutex_);
  const auto found = in_memory_.find(std::string(hash));
  return found == in_memory_.end() ? nullptr : found->second;
}

bool Ready::take_mem(std::string_view hash) {
  std::lock_guard lock(mutex_);
  const auto found = in_memory_.find(std::string(hash));
  if (found == in_memory_.end()) return false;
  memory_bytes_ -= found->second->size();
  in_memory_.erase(found);
  return true;
}

std::uint64_t Ready::memory_bytes() const {
  std::lock_guard lock(mutex_);
  return memory_bytes_;
}

std::vector<std::pair<std::string, SharedBytes>> Ready::held() const {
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

Result<bool> Ready::wait(std::string_view hash, const Control& control) {
  const std::string key(hash);
  std::unique_lock lock(mutex_);
  changed_.wait(lock, control.cancel_token(), [&] { return failed_ || ended_ || arrived_.contains(key); });
  if (failed_) return fail("download failed");
  if (arrived_.contains(key)) return true;
  if (ended_) return false;
  return fail(cancelled_error());
}

}  // namespace cv::install
