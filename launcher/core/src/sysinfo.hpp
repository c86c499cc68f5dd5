#pragma once
// What the launcher knows of the player's machine, and what the game is told on its command line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"

namespace cv {

// One graphics adapter.
struct Gpu {
  std::string name{};
  std::string vendor{};  // "apple", "nvidia", "intel", "amd" or "other"
  std::optional<std::uint64_t> memoryMb{};
  std::optional<std::string> driver{};
  bool integrated = false;
  bool operator==(const Gpu&) const = default;
};

// The probed machine; the default record stands in when the probe fails.
struct SystemInfo {
  std::string cpu{};
  std::optional<std::uint32_t> cores{};
  std::uint32_t threads = 0;
  std::uint64_t ramMb = 0;
  std::vector<Gpu> gpus{};
  std::string os{};
  std::vector<std::string> screens{};
  bool operator==(const SystemInfo&) const = default;
};

}  // namespace cv

namespace cv::sysinfo {

// The value form shown to the front end: every member present (null for an absent value), keys sorted.
json::Sorted system_info_json(const SystemInfo& info);
// The form a problem report carries: the same members in declared order.
json::Ordered report_form(const SystemInfo& info);

// A squad join code from one start-up argument ("--join-squad=CODE" or a join link), upper-cased, or none.
std::optional<std::string> parse_join_code(std::string_view argument);

}  // namespace cv::sysinfo
