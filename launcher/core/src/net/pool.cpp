/*
 * Lends lanes by origin and keeps returned ones for reuse; the mutex guards the idle map, while a
 * lent lane belongs to its borrower.
 */
#include "net/pool.hpp"

namespace cv::net {

Pool::~Pool() {
  idle.clear();  // every lane before the share they use
  if (share) curl_share_cleanup(share);
}

std::unique_ptr<Lane> Pool::take(const std::string& origin) {
  {
    std::lock_guard lock(mutex);
    auto& lanes = idle[origin];
    if (!lanes.empty()) {
      auto lane = std::move(lanes.back());
      lanes.pop_back();
      return lane;
    }
  }
  auto lane = std::make_unique<Lane>();
  lane->origin = origin;
  // Points into this pool's settings, so the pool must outlive the lane.
  lane->pin.config = &settings.tls;
  return lane;
}

void Pool::give_back(std::unique_ptr<Lane> lane) {
  lane->detach();
  std::lock_guard lock(mutex);
  auto& lanes = idle[lane->origin];
  if (lanes.size() < settings.max_idle_per_host) lanes.push_back(std::move(lane));
}

}  // namespace cv::net
