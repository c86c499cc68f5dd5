/*
 * Keeps one deadline per host, and a host counts as cooling down while its deadline lies ahead. A
 * failure sets the deadline, a success erases it, and the index functions leave cooling hosts out
 * of the order they return. The error test at the end uses no table; it classifies a failure.
 */
#include "net/host_health.hpp"

#include <array>

#include "log.hpp"
#include "net/resolve.hpp"
#include "text.hpp"

namespace cv::net {
namespace {

std::string host_key(std::string_view host) { return std::string(trim_trailing_slashes(trim_ws(host))); }

}  // namespace

HostHealth& HostHealth::global() {
  static HostHealth table;
  return table;
}

void HostHealth::mark_healthy(std::string_view host) {
  const std::string key = host_key(host);
  std::lock_guard lock(mutex_);
  deadlines_.erase(key);
}

bool HostHealth::mark_unhealthy_for(std::string_view host, std::chrono::seconds duration) {
  const std::string key = host_key(host);
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto it = deadlines_.find(key);
  // Read before the deadline is overwritten below. An expired entry counts as not cooling, so the
  // next failure is logged again.
  const bool was_cooling = it != deadlines_.end() && it->second > now;
  deadlines_[key] = now + duration;
  if (!was_cooling) log::line("launcher: host {} unhealthy; skipping for {} s", host, duration.count());
  return !was_cooling;
}

bool HostHealth::is_cooled_down(std::string_view host) {
  const std::string key = host_key(host);
  const auto now = now_();
  std::lock_guard lock(mutex_);
  const auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return false;
  if (it->second > now) return true;
  deadlines_.erase(it);
  return false;
}

std::vector<std::size_t> HostHealth::active_indices(const std::vector<std::string>& hosts) {
  return active_indices_from(hosts, 0);
}

std::vector<std::size_t> HostHealth::active_indices_from(const std::vector<std::string>& hosts, std::size_t start) {
  const std::size_t n = hosts.size();
  std::vector<std::size_t> order, active;
  // With 3 hosts, start 5 gives 2, 0, 1; with no hosts the body never runs, so nothing is divided
  // by zero.
  for (std::size_t i = 0; i < n; ++i) order.push_back((start % n + i) % n);
  // is_cooled_down locks the mutex for each host, so it must not be held here.
  for (std::size_t index : order)
    if (!is_cooled_down(hosts[index])) active.push_back(index);
  return active.empty() ? order : active;
}

bool is_host_unreachable_error(const Error& error) {
  for (const auto& link : error.chain()) {
    // The way to the host failed, not the host: its name is still being looked up, or the proxy failed.
    if (link.code == kResolving || link.code == kProxyUnreachable) return false;
    if (link.kind == ErrorKind::connect || link.kind == ErrorKind::timeout) return true;
    if (link.kind == ErrorKind::status) return false;
  }
  // Reached only when no link in the chain decided; the needles are lower case because the text is
  // lowered first.
  static constexpr std::array<std::string_view, 6> kNeedles = {
      "stall",           "tcp connect error", "deadline has elapsed", "operation timed out", "connection refused",
      "connection reset"};
  const std::string text = ascii_lower(error.render());
  for (std::string_view needle : kNeedles)
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace cv::net
