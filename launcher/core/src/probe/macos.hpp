#pragma once
// The probe's reader on macOS: sysctl, sw_vers and system_profiler. Their outputs are plain text and JSON, so
// this reader builds and runs on every platform against programs of those names on the search path.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace cv::sysinfo::macos {

// The processor architecture the system text names.
inline constexpr std::string_view kArch = "x86_64";

// `sysctl -n {key}` as text, trimmed; none when the tool fails or prints only white space.
Result<std::optional<std::string>> sysctl_value(const std::string& key, const ToolOptions& options = {});

// Every field but screens: cpu, cores, threads and memory from sysctl, os from sw_vers ("macOS 14.5 (x86_64)",
// "macOS (x86_64)" without a version), the adapters from system_profiler.
Result<SystemInfo> collect(const ToolOptions& options);

// The adapters of `system_profiler SPDisplaysDataType -json`, in the report's order; none for a document that
// is not JSON or has no such member.
std::vector<Gpu> parse_macos_displays(std::string_view text);

}  // namespace cv::sysinfo::macos
