#pragma once
// The legacy cleanup's status as the front end sees it.

#include <cstdint>
#include <string>

#include "json.hpp"

namespace cv::legacy_cleanup {

struct CleanupStatus {
  std::string state = "idle";  // "idle", "running", "blocked" or "done"
  std::uint64_t freedBytes = 0;
  bool noticePending = false;
  bool operator==(const CleanupStatus&) const = default;
};

// The payload of the event "legacy_cleanup": compact, keys in declared order.
inline std::string cleanup_status_event(const CleanupStatus& status) {
  return json::to_text(json::Ordered{
      {"state", status.state}, {"freedBytes", status.freedBytes}, {"noticePending", status.noticePending}});
}

// The value of legacyCleanup in the state object, keys sorted like every object there.
inline json::Sorted cleanup_status_json(const CleanupStatus& status) {
  return {{"freedBytes", status.freedBytes}, {"noticePending", status.noticePending}, {"state", status.state}};
}

}  // namespace cv::legacy_cleanup
