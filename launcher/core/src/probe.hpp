#pragma once
// The system probe: what the machine is, read once per run from the system's own tools and files. Each platform
// has its reader under probe/; `collect` is this machine's. Anything that is missing, hangs, floods or reads oddly
// leaves its fields empty; the probe itself fails only when it cannot start a thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detached.hpp"
#include "error.hpp"
#include "sysinfo.hpp"

namespace cv::sysinfo {

// Starts a thread nobody joins; false when none could be started.
using ThreadStart = std::function<bool(std::function<void()>)>;

// How the probe runs its tools: how long each kind may run before it is killed, and how the thread that reads
// a tool's output starts.
struct ToolOptions {
  std::chrono::milliseconds quick{std::chrono::seconds(3)};  // one value: a sysctl key, the system version
  std::chrono::milliseconds gpus{std::chrono::seconds(10)};  // the graphics adapter listing
  ThreadStart start_reader = run_detached;
};

// A probe tool answers in kilobytes; one that prints more than this is stopped like one that hangs.
inline constexpr std::size_t kToolOutputCap = 4 << 20;

// Every field but screens, read from this machine with its platform's reader. Fails only when the reader thread
// of a tool could not start: the machine is then short of threads and the record would be a guess.
Result<SystemInfo> collect(const ToolOptions& options = {});

// Runs a program found on the search path with stdin and stderr on /dev/null and gives its whole standard
// output; none when it cannot start, its status cannot be queried, it runs past `limit` or prints more than
// kToolOutputCap (then it is killed and reaped). The exit status is not looked at. Fails when the thread that
// reads the output could not start.
Result<std::optional<std::string>> run(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit, const ThreadStart& start_reader = run_detached);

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
