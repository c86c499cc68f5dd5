/*
 * Builds the machine record from the text of /proc/cpuinfo, /proc/meminfo, /etc/os-release and
 * lspci. The parsers take text and open no files; collect does the reading and hands each parser
 * its source. All of them walk their lines through for_each_field, whose callback gets views into
 * the caller's text, so that text must outlive them. A missing source leaves its fields unset or
 * gets a fallback, and only the lspci run can make collect fail.
 */
#include "probe/linux.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <set>

#include "fs.hpp"
#include "text.hpp"

namespace cv::sysinfo::linux_os {
namespace {

// The kernel's small text files are far below this.
constexpr std::uint64_t kProcFileCap = 4 << 20;

// "key : value" lines, both sides trimmed; lines without a colon are skipped.
template <class F>
void for_each_field(std::string_view text, char separator, F&& f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The clamp lets a last line without a newline end the loop: for "a: 1" end is 4, and removing
    // 5 would run past the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    // Only the first separator splits the line, so a value may itself contain more of them.
    const std::size_t colon = line.find(separator);
    if (colon != std::string_view::npos) f(trim_ws(line.substr(0, colon)), trim_ws(line.substr(colon + 1)));
  }
}

// "NVIDIA Corporation [10de]" without its trailing bracketed id.
std::string_view without_id(std::string_view text) {
  text = trim_ws(text);
  if (!text.ends_with(']')) return text;
  const std::size_t open = text.rfind('[');
  if (open == 0 || text[open - 1] == ' ') return trim_ws(text.substr(0, open));
  return text;
}

std::optional<std::string> read_text_file(const char* path) {
  auto bytes = read_file(path, kProcFileCap);
  if (!bytes) return std::nullopt;
  return utf8_lossy(*bytes);
}

std::string machine_arch() {
  struct utsname names {};
  if (::uname(&names) == 0 && names.machine[0]) return names.machine;
  return "x86_64";
}

std::optional<Gpu> gpu_of(std::string_view record) {
  std::string_view klass, vendor_text, device, driver;
  for_each_field(record, ':', [&](std::string_view key, std::string_view value) {
    if (key == "Class") klass = value;
    if (key == "Vendor") vendor_text = value;
    if (key == "Device") device = value;
    if (key == "Driver") driver = value;
  });
  // "VGA compatible controller [0300]" passes and "Audio device [0403]" does not. A record without
  // a Class line leaves the view empty and stops here too.
  if (!klass.ends_with("]") || klass.find("[03") == std::string_view::npos) return std::nullopt;
  // The outer trim removes the stray space left when the vendor or the device is missing.
  std::string name(trim_ws(fmt::format("{} {}", without_id(vendor_text), without_id(device))));
  if (name.empty()) return std::nullopt;
  std::string vendor = vendor_of(name);
  // The name has lost its ids, but vendor_text still ends in one such as "[10de]", so the id can
  // decide where the words did not.
  if (vendor == "other") vendor = vendor_of(vendor_text);
  Gpu gpu{.name = std::move(name), .vendor = std::move(vendor)};
  if (!driver.empty()) gpu.driver = std::string(driver);
  gpu.integrated = is_integrated(gpu.vendor, gpu.name);
  return gpu;
}

}  // namespace

CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts facts;
  // A core is a pair of physical id and core id, because core ids repeat from one package to the
  // next. Four processors in package 0 with core ids 0, 0, 1, 1 give 4 threads and 2 cores.
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for_each_field(text, ':', [&](std::string_view key, std::string_view value) {
    if (key == "processor") ++facts.threads;
    if (key == "model name" && facts.cpu.empty()) facts.cpu = value;
    // Kept for the "core id" line that follows, so the physical id has to come first within a
    // processor's block.
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  });
  // Without any "core id" line the count stays none rather than 0.
  if (!cores.empty()) facts.cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

std::uint64_t parse_meminfo(std::string_view text) {
  std::uint64_t mib = 0;
  for_each_field(text, ':', [&](std::string_view key, std::string_view value) {
    if (key != "MemTotal") return;
    const auto words = split_ws(value);
    // Any other shape or unit leaves 0. The shift rounds down: 16384256 kB becomes 16000 MiB.
    if (words.size() == 2 && words[1] == "kB")
      if (const auto kib = parse_u64(words[0])) mib = *kib >> 10;
  });
  return mib;
}

std::string os_text(std::optional<std::string_view> os_release, std::string_view arch) {
  std::string name;
  if (os_release)
    for_each_field(*os_release, '=', [&](std::string_view key, std::string_view value) {
      if (key != "PRETTY_NAME") return;
      // Quotes go only as a matching pair; the size check keeps a lone quote from counting as both
      // ends.
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      name = trim_ws(value);
    });
  if (name.empty()) return fmt::format("Linux ({})", arch);
  return fmt::format("{} ({})", name, arch);
}

std::vector<Gpu> parse_lspci(std::string_view text) {
  std::vector<Gpu> gpus;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find("\n\n"), text.size());
    if (auto gpu = gpu_of(text.substr(0, end))) gpus.push_back(std::move(*gpu));
    // Skips the blank line between records; the clamp covers a last record that has none after it.
    text.remove_prefix(std::min(end + 2, text.size()));
  }
  return gpus;
}

Result<SystemInfo> collect(const ToolOptions& options) {
  SystemInfo info;
  if (const auto cpuinfo = read_text_file("/proc/cpuinfo")) {
    CpuFacts facts = parse_cpuinfo(*cpuinfo);
    info.cpu = std::move(facts.cpu);
    info.cores = facts.cores;
    info.threads = facts.threads;
  }
  if (const auto meminfo = read_text_file("/proc/meminfo")) info.ramMb = parse_meminfo(*meminfo);
  const auto os_release = read_text_file("/etc/os-release");
  info.os = os_text(os_release ? std::optional<std::string_view>(*os_release) : std::nullopt, machine_arch());
  const auto listing = CV_TRY(run("lspci", {"-vmm", "-nn", "-k"}, options.gpus, options.start_reader));
  if (listing) info.gpus = parse_lspci(utf8_lossy(*listing));
  // Covers both an unreadable cpuinfo and one without "processor" lines.
  if (info.threads == 0) info.threads = online_processors();
  return info;
}

}  // namespace cv::sysinfo::linux_os
