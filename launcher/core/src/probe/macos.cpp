/*
 * Fills the machine record by running sysctl, sw_vers and system_profiler one after another, each
 * under the time limit of its kind. The short outputs pass through tool_text as trimmed text,
 * while the adapter report is parsed as JSON and gpu_of turns each entry into an adapter. Two
 * outcomes stay apart throughout: a tool that gives nothing leaves its field empty or with a
 * fallback, but a reader thread that cannot start ends collect at once with the error.
 */
#include "probe/macos.hpp"

#include <fmt/format.h>

#include <limits>

#include "json.hpp"
#include "text.hpp"

namespace cv::sysinfo::macos {
namespace {

// A quick tool's output as trimmed text; none when it failed or printed only white space.
Result<std::optional<std::string>> tool_text(const std::string& program, const std::vector<std::string>& args,
                                             const ToolOptions& options) {
  const auto output = CV_TRY(run(program, args, options.quick, options.start_reader));
  if (!output) return std::nullopt;
  std::string text(trim_ws(utf8_lossy(*output)));
  if (text.empty()) return std::nullopt;
  return text;
}

const std::string* string_member(const json::Value& value, std::string_view key) {
  const json::Value* item = json::member(value, key);
  return item ? item->string() : nullptr;
}

// The adapter entries: the member "SPDisplaysDataType" as a list, or that one value when it is not an array.
std::vector<const json::Value*> display_entries(const json::Value& document) {
  // The result holds pointers into the document, so the document must stay alive while they are
  // used.
  const json::Value* displays = json::member(document, "SPDisplaysDataType");
  if (!displays || displays->is_null()) return {};
  const json::Array* items = displays->array();
  if (!items) return {displays};
  std::vector<const json::Value*> out;
  for (const json::Value& item : *items) out.push_back(&item);
  return out;
}

// "1536 MB", "8 GB", "2 GiB": the amount in MiB; anything else is none.
std::optional<std::uint64_t> memory_mb(std::string_view text) {
  const auto words = split_ws(text);
  // The number and unit must be separate words, so "8GB" is none; words after the second are
  // ignored.
  if (words.size() < 2) return std::nullopt;
  const auto amount = parse_u64(words[0]);
  if (!amount || *amount == 0) return std::nullopt;
  const std::string unit = ascii_upper(words[1]);
  if (unit == "GB" || unit == "GIB") {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping on a huge amount; "8 GB" gives 8 * 1024 = 8192.
    return *amount > kMax / 1024 ? kMax : *amount * 1024;
  }
  if (unit == "MB" || unit == "MIB") return amount;
  return std::nullopt;
}

std::optional<std::string> driver_of(const json::Value& entry) {
  const std::string* family = string_member(entry, "spdisplays_mtlgpufamilysupport");
  if (!family) return std::nullopt;
  // Drops the report's own prefix wherever it occurs: "spdisplays_metal3" becomes "metal3".
  std::string driver = replace_all(trim_ws(*family), "spdisplays_", "");
  if (driver.empty()) return std::nullopt;
  return driver;
}

std::optional<Gpu> gpu_of(const json::Value& entry) {
  const std::string* model = string_member(entry, "sppci_model");
  // The fallback is for a missing model only; a blank one leaves the name empty and drops the
  // entry.
  if (!model) model = string_member(entry, "_name");
  const std::string_view name = model ? trim_ws(*model) : std::string_view();
  if (name.empty()) return std::nullopt;
  Gpu gpu{.name = std::string(name), .vendor = vendor_of(name)};
  // The model name is asked first, and the entry's vendor text only when the name settles nothing.
  if (gpu.vendor == "other") {
    const std::string* vendor = string_member(entry, "spdisplays_vendor");
    gpu.vendor = vendor_of(vendor ? *vendor : "");
  }
  const std::string* memory = string_member(entry, "spdisplays_vram");
  // Shared memory counts only when the entry has no memory text of its own. Text that memory_mb
  // cannot read leaves the amount empty.
  if (!memory) memory = string_member(entry, "spdisplays_vram_shared");
  if (memory) gpu.memoryMb = memory_mb(*memory);
  gpu.driver = driver_of(entry);
  gpu.integrated = is_integrated(gpu.vendor, gpu.name);
  return gpu;
}

}  // namespace

Result<std::optional<std::string>> sysctl_value(const std::string& key, const ToolOptions& options) {
  return tool_text("sysctl", {"-n", key}, options);
}

Result<SystemInfo> collect(const ToolOptions& options) {
  // Turns "no value" into empty text so that the parsers below can treat it like any unreadable
  // number; a failure to start the reader still goes up to the caller.
  const auto sysctl = [&](const char* key) -> Result<std::string> {
    return CV_TRY(sysctl_value(key, options)).value_or("");
  };
  SystemInfo info;
  info.cpu = CV_TRY(sysctl("machdep.cpu.brand_string"));
  info.cores = parse_u32(CV_TRY(sysctl("hw.physicalcpu")));
  info.threads = parse_u32(CV_TRY(sysctl("hw.logicalcpu"))).value_or(0);
  // The key is in bytes and the shift makes it MiB: 17179869184 becomes 16384.
  info.ramMb = parse_u64(CV_TRY(sysctl("hw.memsize"))).value_or(0) >> 20;
  const auto version = CV_TRY(tool_text("sw_vers", {"-productVersion"}, options));
  info.os = version ? fmt::format("macOS {} ({})", *version, kArch) : fmt::format("macOS ({})", kArch);
  const auto report =
      CV_TRY(run("system_profiler", {"SPDisplaysDataType", "-json"}, options.gpus, options.start_reader));
  if (report) info.gpus = parse_macos_displays(utf8_lossy(*report));
  // Asked last, once sysctl has given no usable thread count.
  if (info.threads == 0) info.threads = online_processors();
  return info;
}

std::vector<Gpu> parse_macos_displays(std::string_view text) {
  const auto document = json::parse(trim_ws(text));
  if (!document) return {};
  std::vector<Gpu> gpus;
  // Entries without a name are left out; the others keep their order.
  for (const json::Value* entry : display_entries(*document))
    if (auto gpu = gpu_of(*entry)) gpus.push_back(std::move(*gpu));
  return gpus;
}

}  // namespace cv::sysinfo::macos
