/*
 * Holds working threads at wait_if_paused until the task is resumed or cancelled, and turns
 * progress snapshots into JSON.
 */
#include "install/control.hpp"

namespace cv {

void Control::pause() {
  std::lock_guard lock(mutex_);
  paused_.store(true);
}

void Control::resume() {
  {
    // Changing the flag under the mutex keeps a waiter from testing it, missing the notification
    // and then sleeping on.
    std::lock_guard lock(mutex_);
    paused_.store(false);
  }
  resumed_.notify_all();
}

void Control::cancel() {
  // The stop is requested before the pause is cleared, so a thread woken by resume already sees
  // the cancellation.
  cancel_.request_stop();
  resume();
}

std::size_t Control::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

namespace install {

Status wait_if_paused(const Control& control) {
  std::unique_lock lock(control.mutex_);
  ++control.held_;
  // Returns at once when not paused; a stop request ends it even while paused, so cancellation is
  // tested afterwards.
  control.resumed_.wait(lock, control.cancel_token(), [&] { return !control.paused(); });
  --control.held_;
  if (control.cancelled()) return fail(cancelled_error());
  return {};
}

Error cancelled_error() { return Error::with_code("cancelled"); }

namespace {

// Both JSON forms carry the same seven members; only the writer's key order differs.
template <class Json>
Json progress_members(const Progress& p) {
  return {{"kind", p.kind},   {"doneBytes", p.done_bytes},   {"totalBytes", p.total_bytes}, {"speedBps", p.speed_bps},
          {"files", p.files}, {"totalFiles", p.total_files}, {"paused", p.paused}};
}

}  // namespace

std::string progress_json(const Progress& p) { return json::to_text(progress_members<json::Ordered>(p)); }

json::Sorted progress_to_value(const Progress& p) { return progress_members<json::Sorted>(p); }

}  // namespace install
}  // namespace cv
