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

inline json::Sorted cleanup_status_json(const CleanupStatus& status) {
  return {{"freedBytes", status.freedBytes}, {"noticePending", status.noticePending}, {"state", status.state}};
}

}  // namespace cv::legacy_cleanup
