#pragma once
// The system probe: what the machine is, read once per run from the kernel's files and the PCI listing tool.
// Anything that is missing, hangs or reads oddly leaves its fields empty; the probe itself never fails.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sysinfo.hpp"

namespace cv::sysinfo {

// Time limit of the PCI listing tool.
inline constexpr std::chrono::seconds kGpuToolLimit{10};

// Runs a program found on the search path with stdin and stderr on /dev/null and gives its whole standard
// output; none when it cannot start, its status cannot be queried or it runs past `limit` (then it is killed
// and reaped). The exit status is not looked at.
std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit);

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

// "apple", "nvidia", "intel", "amd" or "other", from a name, vendor text or PCI vendor id.
std::string vendor_of(std::string_view text);

// Whether the adapter shares the system memory, judged by vendor and model name.
bool is_integrated(std::string_view vendor, std::string_view name);

// Every field but screens, read from this machine.
SystemInfo collect();

}  // namespace cv::sysinfo
