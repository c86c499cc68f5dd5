#pragma once
// The system probe: what the machine is, read once per run from the system's own tools and files. Each platform
// has its reader under probe/; `collect` is this machine's. Anything that is missing, hangs or reads oddly leaves
// its fields empty; the probe itself never fails.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo.hpp"

namespace cv::sysinfo {

// How long each kind of tool may run before it is killed.
struct ToolLimits {
  std::chrono::milliseconds quick{std::chrono::seconds(3)};  // one value: a sysctl key, the system version
  std::chrono::milliseconds gpus{std::chrono::seconds(10)};  // the graphics adapter listing
};

// Every field but screens, read from this machine with its platform's reader.
SystemInfo collect(const ToolLimits& limits = {});

// Runs a program found on the search path with stdin and stderr on /dev/null and gives its whole standard
// output; none when it cannot start, its status cannot be queried or it runs past `limit` (then it is killed
// and reaped). The exit status is not looked at.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

// Plain decimal digits with an optional leading "+"; anything else, or overflow, is none.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::uint64_t> parse_u64(std::string_view text);

// The online processor count, 0 when the system cannot tell.
std::uint32_t online_processors();

// "apple", "nvidia", "intel", "amd" or "other", from a name, vendor text or PCI vendor id.
std::string vendor_of(std::string_view text);

// Whether the adapter shares the system memory, judged by vendor and model name.
bool is_integrated(std::string_view vendor, std::string_view name);

}  // namespace cv::sysinfo
