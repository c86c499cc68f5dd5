#include "probe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include "fs.hpp"
#include "text.hpp"

extern char** environ;

namespace cv::sysinfo {
namespace {

constexpr std::chrono::milliseconds kPoll{20};
// The kernel's small text files are far below this.
constexpr std::uint64_t kProcFileCap = 4 << 20;

// Reads the pipe to its end; a read error keeps what was read before it.
std::string read_pipe(int fd) {
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Plain decimal digits with an optional leading "+"; anything else, or overflow, is none.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// "key : value" lines, both sides trimmed; lines without a colon are skipped.
template <class F>
void for_each_field(std::string_view text, char separator, F&& f) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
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

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(needles, [&](std::string_view n) { return text.find(n) != std::string_view::npos; });
}

// Pieces between characters that are not ASCII letters or digits.
std::vector<std::string_view> name_tokens(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    const bool word = i < name.size() && std::isalnum(static_cast<unsigned char>(name[i]));
    if (word) continue;
    if (i > start) out.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool intel_discrete(std::string_view name, const std::vector<std::string_view>& tokens) {
  if (name.find("dg2") != std::string_view::npos) return true;
  if (name.find("arc") == std::string_view::npos) return false;
  const bool model = std::ranges::any_of(tokens, [](std::string_view t) {
    return t.size() == 4 && (t[0] == 'a' || t[0] == 'b') && is_digit(t[1]) && is_digit(t[2]) && is_digit(t[3]);
  });
  return model || name.find("arc pro") != std::string_view::npos;
}

bool amd_integrated(std::string_view name, const std::vector<std::string_view>& tokens) {
  if (std::ranges::any_of(tokens, [](std::string_view t) {
        return t.size() == 4 && is_digit(t[0]) && is_digit(t[1]) && is_digit(t[2]) && t[3] == 'm';
      }))
    return true;
  if (name.find("vega") != std::string_view::npos && !contains_any(name, {"rx vega", "frontier", "vega 56", "vega 64"}))
    return true;
  return contains_any(
      name, {"radeon graphics", "radeon(tm) graphics", "renoir", "cezanne", "lucienne", "barcelo", "rembrandt",
             "phoenix", "picasso", "raven", "van gogh", "mendocino", "rafael", "strix", "hawk point", "krackan"});
}

std::optional<Gpu> gpu_of(std::string_view record) {
  std::string_view klass, vendor_text, device, driver;
  for_each_field(record, ':', [&](std::string_view key, std::string_view value) {
    if (key == "Class") klass = value;
    if (key == "Vendor") vendor_text = value;
    if (key == "Device") device = value;
    if (key == "Driver") driver = value;
  });
  if (!klass.ends_with("]") || klass.find("[03") == std::string_view::npos) return std::nullopt;
  std::string name(trim_ws(fmt::format("{} {}", without_id(vendor_text), without_id(device))));
  if (name.empty()) return std::nullopt;
  std::string vendor = vendor_of(name);
  if (vendor == "other") vendor = vendor_of(vendor_text);
  Gpu gpu{.name = std::move(name), .vendor = std::move(vendor)};
  if (!driver.empty()) gpu.driver = std::string(driver);
  gpu.integrated = is_integrated(gpu.vendor, gpu.name);
  return gpu;
}

}  // namespace

std::optional<std::string> run(const std::string& program, const std::vector<std::string>& args,
                               std::chrono::milliseconds limit) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> texts = {program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }

  std::packaged_task<std::string()> reader([fd = out[0]] { return read_pipe(fd); });
  std::future<std::string> output = reader.get_future();
  std::thread reader_thread;
  try {
    reader_thread = std::thread(std::move(reader));
  } catch (...) {
    ::close(out[0]);
    kill_and_reap(pid);
    throw;
  }
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid) {
      reader_thread.join();
      return output.get();
    }
    if (got < 0 || std::chrono::steady_clock::now() - started >= limit) {
      kill_and_reap(pid);
      // The pipe closes once every holder of its write end is gone; the reader ends then by itself.
      reader_thread.detach();
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPoll);
  }
}

CpuFacts parse_cpuinfo(std::string_view text) {
  CpuFacts facts;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical;
  for_each_field(text, ':', [&](std::string_view key, std::string_view value) {
    if (key == "processor") ++facts.threads;
    if (key == "model name" && facts.cpu.empty()) facts.cpu = value;
    if (key == "physical id") physical = value;
    if (key == "core id") cores.emplace(physical, value);
  });
  if (!cores.empty()) facts.cores = static_cast<std::uint32_t>(cores.size());
  return facts;
}

std::uint64_t parse_meminfo(std::string_view text) {
  std::uint64_t mib = 0;
  for_each_field(text, ':', [&](std::string_view key, std::string_view value) {
    if (key != "MemTotal") return;
    const auto words = split_ws(value);
    if (words.size() == 2 && words[1] == "kB")
      if (const auto kib = parse_decimal<std::uint64_t>(words[0])) mib = *kib >> 10;
  });
  return mib;
}

std::string os_text(std::optional<std::string_view> os_release, std::string_view arch) {
  std::string name;
  if (os_release)
    for_each_field(*os_release, '=', [&](std::string_view key, std::string_view value) {
      if (key != "PRETTY_NAME") return;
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
    text.remove_prefix(std::min(end + 2, text.size()));
  }
  return gpus;
}

std::string vendor_of(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (contains_any(lower, {"apple", "sppci_vendor_apple"})) return "apple";
  if (contains_any(lower, {"nvidia", "10de"})) return "nvidia";
  if (contains_any(lower, {"intel", "8086"})) return "intel";
  if (contains_any(lower, {"amd", "advanced micro devices", "ati ", "radeon", "1002"})) return "amd";
  return "other";
}

bool is_integrated(std::string_view vendor, std::string_view name) {
  const std::string lower = ascii_lower(name);
  const auto tokens = name_tokens(lower);
  if (vendor == "apple" || vendor == "nvidia") return false;
  if (vendor == "intel") return !intel_discrete(lower, tokens);
  if (vendor == "amd") return amd_integrated(lower, tokens);
  return true;
}

SystemInfo collect() {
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
  if (const auto listing = run("lspci", {"-vmm", "-nn", "-k"}, kGpuToolLimit))
    info.gpus = parse_lspci(utf8_lossy(*listing));
  if (info.threads == 0) info.threads = static_cast<std::uint32_t>(std::max(0L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return info;
}

}  // namespace cv::sysinfo
