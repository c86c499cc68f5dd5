/*
 * Keeps, under one mutex, which chunks have arrived, which of them went in place and which bytes
 * are still held in memory. Downloads record an arrival and wake its waiters, and `end` wakes the
 * rest. The assembly waits for a chunk, reads its bytes and then releases them, which makes room
 * for further hand-overs.
 */
#include "install/ready.hpp"

#include "install/control.hpp"

namespace cv::install {

// Notified under the mutex: a wait ends only once it has the mutex, so its condition is still there.
void Ready::arrived(const Sha256Digest& hash) {
  arrived_.emplace(hash);
  for (auto [at, end] = waits_.equal_range(hash); at != end; ++at) at->second->notify_one();
}

void Ready::add(const Sha256Digest& hash) {
  std::lock_guard lock(mutex_);
  arrived(hash);
}

void Ready::add_in_place(const Sha256Digest& hash) {
  std::lock_guard lock(mutex_);
  // Recorded before the arrival and under the same lock, so a thread that `wait` releases already
  // sees the chunk as in place.
  in_place_.emplace(hash);
  arrived(hash);
}

bool Ready::in_place(const Sha256Digest& hash) const {
  std::lock_guard lock(mutex_);
  return in_place_.contains(hash);
}

bool Ready::put_mem(const Sha256Digest& hash, SharedBytes bytes) {
  std::lock_guard lock(mutex_);
  const std::uint64_t length = bytes->size();
  // The total never exceeds the cap, so the subtraction cannot wrap: with 60 of 64 MiB held, 4 MiB
  // still fit and 5 are refused.
  if (length > memory_cap_ - memory_bytes_) return false;
  // The plan lists each chunk once; a second hand-over of the same chunk must not be counted twice.
  if (in_memory_.try_emplace(hash, std::move(bytes)).second) memory_bytes_ += length;
  arrived(hash);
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

// The chunk stays in `arrived_`, so a later `wait` still gives true while `get_mem` gives null.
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
  std::lock_guard lock(mutex_);
  ended_ = true;
  failed_ = failed_ || failed;
  for (const auto& [hash, wait] : waits_) wait->notify_one();
}

Result<bool> Ready::wait(const Sha256Digest& hash, const Control& control) {
  std::unique_lock lock(mutex_);
  std::condition_variable_any changed;
  const auto registered = waits_.emplace(hash, &changed);
  changed.wait(lock, control.cancel_token(), [&] { return failed_ || ended_ || arrived_.contains(hash); });
  // The map points to a condition on this stack, so the entry must go before the function returns,
  // while the mutex is held.
  waits_.erase(registered);
  if (failed_) return fail("download failed");
  if (arrived_.contains(hash)) return true;
  if (ended_) return false;
  return fail(cancelled_error());
}

}  // namespace cv::install
