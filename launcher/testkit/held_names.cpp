/*
 * Holds each look-up back until the test supplies its answer, matching the two by position. One
 * mutex guards the counter and the answers, and one condition variable wakes both look-ups waiting
 * for answers and tests waiting for look-ups.
 */
#include "held_names.hpp"

namespace cv::testkit {

using namespace std::chrono_literals;

net::Lookup HeldNames::lookup(const std::shared_ptr<HeldNames>& names) {
  return [names](const std::string&) -> Answer {
    std::unique_lock lock(names->mutex_);
    // The third look-up gets turn 2 and waits until three answers exist or a standing one is set.
    const auto turn = static_cast<std::size_t>(names->asked_++);
    names->changed_.notify_all();
    names->changed_.wait(lock, [&] { return turn < names->answers_.size() || names->always_; });
    return turn < names->answers_.size() ? names->answers_[turn] : *names->always_;
  };
}

void HeldNames::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
  changed_.notify_all();
}

void HeldNames::release(Answer answer) {
  std::lock_guard lock(mutex_);
  always_ = std::move(answer);
  changed_.notify_all();
}

bool HeldNames::asked(int times) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 10s, [&] { return asked_ >= times; });
}

int HeldNames::asked() {
  std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace cv::testkit
