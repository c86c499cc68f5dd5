#pragma once
// One process-wide table of build hosts cooling down after failures, shared by every part that talks to them.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "net/clock.hpp"

namespace cv::net {

// Every caller cools a failed host down for this long.
inline constexpr std::chrono::seconds kHostCooldown{300};

class HostHealth {
 public:
  explicit HostHealth(Now now = std::chrono::steady_clock::now) : now_(std::move(now)) {}

  // The table every part of the process shares.
  static HostHealth& global();

  void mark_healthy(std::string_view host);
  // Starts a fresh cool-down; true (and one log line) when the host was not cooling down before.
  bool mark_unhealthy_for(std::string_view host, std::chrono::seconds duration);
  bool is_cooled_down(std::string_view host);
  // Indices of the hosts not cooling down, in list order; all of them when every host is cooling down.
  std::vector<std::size_t> active_indices(const std::vector<std::string>& hosts);
  // The same over the order start, start + 1, ... (mod n).
  std::vector<std::size_t> active_indices_from(const std::vector<std::string>& hosts, std::size_t start);

 private:
  Now now_;
  std::mutex mutex_;
  std::unordered_map<std::string, TimePoint> deadlines_;
};

// The host itself is unreachable (refused, reset, timed out, stalled), as opposed to a refusal it answered, a look-up
// of its name still running, or a proxy that failed.
bool is_host_unreachable_error(const Error& error);

}  // namespace cv::net
