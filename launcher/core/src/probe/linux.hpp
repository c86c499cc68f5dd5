#pragma once
// The probe's reader on Linux: the kernel's files, /etc/os-release and the PCI listing tool.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe.hpp"

namespace cv::sysinfo::linux_os {

// cpu ("model name"), cores (distinct physical cores) and threads (processors) from /proc/cpuinfo.
struct CpuFacts {
  std::string cpu;
  std::optional<std::uint32_t> cores;
  std::uint32_t threads = 0;
};
CpuFacts parse_cpuinfo(std::string_view text);

// MemTotal of /proc/meminfo in MiB; 0 when it is missing or not a number.
std::uint64_t parse_meminfo(std::string_view text);

// "{PRETTY_NAME} ({arch})" from /etc/os-release, or "Linux ({arch})" without one.
std::string os_text(std::optional<std::string_view> os_release, std::string_view arch);

// The display adapters of `lspci -vmm -nn -k` (classes 03xx).
std::vector<Gpu> parse_lspci(std::string_view text);

// Every field but screens; `lspci` runs under `options.gpus`.
Result<SystemInfo> collect(const ToolOptions& options);

}  // namespace cv::sysinfo::linux_os
