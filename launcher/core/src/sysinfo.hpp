#pragma once
// What the launcher knows of the player's machine.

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

// A text in double quotes for log lines, quotes and backslashes escaped: "b \"c\"". The log writes its control
// characters as escapes.
std::string quoted(std::string_view text);
// Texts in the list notation of log lines: ["a", "b \"c\""].
std::string quoted_list(const std::vector<std::string>& texts);

enum class PcClass { Weak, Normal, Unknown };

// "weak", "normal", "unknown"
std::string_view pc_class_text(PcClass pc_class);
// "Weak", "Normal", "Unknown", as log lines write it.
std::string_view pc_class_name(PcClass pc_class);

struct Classification {
  PcClass pc_class = PcClass::Unknown;
  // In order, each one of "override", "ram", "no-gpu-data", "integrated-gpu", "gpu-memory".
  std::vector<std::string> reasons{};
  bool operator==(const Classification&) const = default;
};

// The adapter the game will run on: discrete before integrated, then more memory; the last of equals. None for
// an empty list.
const Gpu* best_gpu(const std::vector<Gpu>& gpus);

// The machine's class for the graphics decision. The setting PC_CLASS "weak" or "normal" (exactly) overrides.
Classification classify(const SystemInfo& info);

}  // namespace cv::sysinfo
