// The macOS reader end to end: fake sysctl, sw_vers and system_profiler programs are the whole search path.

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>

#include "probe/macos.hpp"
#include "testkit.hpp"

namespace cv {

// Failures show records as their report form rather than as bytes.
void PrintTo(const SystemInfo& info, std::ostream* os) { *os << json::to_text(sysinfo::report_form(info)); }
// The report form is made for a whole SystemInfo, so the GPU is wrapped in one and picked out
// again. GoogleTest finds this overload through the argument's namespace, so it has to stay in cv
// beside Gpu.
void PrintTo(const Gpu& gpu, std::ostream* os) {
  *os << json::to_text(sysinfo::report_form(SystemInfo{.gpus = {gpu}})["gpus"][0]);
}

namespace sysinfo::macos {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Notes its call in "calls", then prints the file named after its command line ("sysctl -n hw.memsize"), or
// nothing when there is none.
constexpr std::string_view kAnswering =
    "printf '%s\\n' \"${0##*/} $*\" >> \"${0%/*}/calls\"\n"
    "if [ -f \"$0 $*\" ]; then exec /bin/cat \"$0 $*\"; fi\n";

// Serves as the largest byte count that still parses and as the value an overflowing video memory
// size is capped at.
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// Each test gets its own directory of fake tools, and PATH names that directory alone, so the
// machine's real tools cannot answer. That is why the scripts name /bin/cat and /bin/sleep by full
// path.
class MacProbe : public ::testing::Test {
 protected:
  // All members are built before this body runs, so dir_ exists here. A tool with no answer file
  // prints nothing and still exits normally.
  MacProbe() {
    for (const char* program : {"sysctl", "sw_vers", "system_profiler"}) tool(program, kAnswering);
  }

  // Writes an executable shell script under the tool's name. A test may call it again to give one
  // tool another behaviour.
  void tool(const std::string& program, std::string_view body) {
    testkit::write_text(dir_ / program, fmt::format("#!/bin/sh\n{}", body));
    fs::permissions(dir_ / program, fs::perms::owner_all);
  }
  // The file name must equal the command line letter for letter, because the script looks for "$0
  // $*" beside itself. A changed argument in the probe therefore shows up as empty output and not
  // as an error.
  void answer(const std::string& call, std::string_view output) { testkit::write_text(dir_ / call, output); }
  void sysctl(const std::string& key, std::string_view output) { answer("sysctl -n " + key, output); }
  void displays(std::string_view document) { answer("system_profiler SPDisplaysDataType -json", document); }

  // The lines stand in the order in which the tools ran. If none ran, the file cannot be opened
  // and the result is empty.
  std::vector<std::string> calls() {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The thread count expected whenever sysctl gives no usable one.
  static std::uint32_t online() { return static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)); }

  // Must be declared before path_, whose initialiser reads its path. In the reverse order of
  // destruction PATH is restored before the directory goes.
  testkit::TempDir dir_;
  testkit::ScopedEnv path_{"PATH", dir_.path().string()};
};

TEST_F(MacProbe, ReadsEachToolInTurn) {
  sysctl("machdep.cpu.brand_string", "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz\n");
  sysctl("hw.physicalcpu", "8\n");
  sysctl("hw.logicalcpu", "16\n");
  sysctl("hw.memsize", "17179869184\n");
  answer("sw_vers -productVersion", "14.5\n");
  displays(R"({"SPDisplaysDataType": [
      {"_name": "kHW_IntelUHDGraphics630Item", "sppci_model": "Intel UHD Graphics 630",
       "spdisplays_vram_shared": "1536 MB", "spdisplays_mtlgpufamilysupport": "spdisplays_metal3"},
      {"sppci_model": "AMD Radeon Pro 5500M", "spdisplays_vram": "8 GB", "spdisplays_vendor": "sppci_vendor_amd",
       "spdisplays_mtlgpufamilysupport": "spdisplays_metal3"}]})");
  const SystemInfo info = collect({}).value();
  // 17179869184 bytes are 16384 MiB and "8 GB" is 8192 MiB. The model wins over "_name", shared
  // memory is used where there is no "spdisplays_vram", and the driver is the Metal member without
  // its "spdisplays_" prefix.
  EXPECT_EQ(info, (SystemInfo{.cpu = "Intel(R) Core(TM) i9-9880H CPU @ 2.30GHz",
                              .cores = 8,
                              .threads = 16,
                              .ramMb = 16384,
                              .gpus = {{.name = "Intel UHD Graphics 630",
                                        .vendor = "intel",
                                        .memoryMb = 1536,
                                        .driver = "metal3",
                                        .integrated = true},
                                       {.name = "AMD Radeon Pro 5500M",
                                        .vendor = "amd",
                                        .memoryMb = 8192,
                                        .driver = "metal3",
                                        .integrated = false}},
                              .os = "macOS 14.5 (x86_64)"}));
  // The whole list is compared, so a tool asked twice, skipped or moved fails here.
  EXPECT_EQ(calls(), (std::vector<std::string>{"sysctl -n machdep.cpu.brand_string", "sysctl -n hw.physicalcpu",
                                               "sysctl -n hw.logicalcpu", "sysctl -n hw.memsize",
                                               "sw_vers -productVersion", "system_profiler SPDisplaysDataType -json"}));
}

TEST_F(MacProbe, NumbersAndTexts) {
  // Empty cores mean that the tool's text was no usable number. Unlike threads, cores have no
  // fallback.
  struct Case {
    const char *brand, *physical, *logical, *memsize, *version;
    std::optional<std::uint32_t> cores;
    std::uint32_t threads;  // 0: the online processor count
    std::uint64_t ram_mb;
    const char *cpu, *os;
  };
  // Texts are trimmed of Unicode blanks too, such as U+00A0 and U+3000. Numbers are plain decimals
  // with an optional plus, so "0016" is 16. Cores and threads must fit 32 bits: 4294967295 passes
  // and 4294967296 does not. Memory must fit 64 bits and is rounded down to MiB, so 1048575 bytes
  // give 0 and 1048576 give 1. A logical count of 0 is treated like an unreadable one.
  const Case cases[] = {
      {" Apple M1\t\n", "+8", "+16", "+1048576", " 14.5 ", 8, 16, 1, "Apple M1", "macOS 14.5 (x86_64)"},
      {"\u00a0M2\u3000", "-8", "-16", "1048575", " \n", {}, 0, 0, "M2", "macOS (x86_64)"},
      {"", "8.0", "0", "-17179869184", "", {}, 0, 0, "", "macOS (x86_64)"},
      {"x", "eight", "1 6", "1.6e10", "15.0.1", {}, 0, 0, "x", "macOS 15.0.1 (x86_64)"},
      {"x", "4294967296", "4294967295", "18446744073709551616", "x", {}, 4294967295, 0, "x", "macOS x (x86_64)"},
      {"x", "4294967295", "0016", "18446744073709551615", "x", 4294967295, 16, kMax64 >> 20, "x", "macOS x (x86_64)"},
  };
  // Each round rewrites all five answers, so nothing is carried over from the case before. The
  // displays have no answer here.
  for (const Case& c : cases) {
    sysctl("machdep.cpu.brand_string", c.brand);
    sysctl("hw.physicalcpu", c.physical);
    sysctl("hw.logicalcpu", c.logical);
    sysctl("hw.memsize", c.memsize);
    answer("sw_vers -productVersion", c.version);
    const SystemInfo info = collect({}).value();
    SCOPED_TRACE(fmt::format("{} {} {}", c.physical, c.logical, c.memsize));
    EXPECT_EQ(info.cpu, c.cpu);
    EXPECT_EQ(info.cores, c.cores);
    EXPECT_EQ(info.threads, c.threads ? c.threads : online());
    EXPECT_EQ(info.ramMb, c.ram_mb);
    EXPECT_EQ(info.os, c.os);
  }
}

TEST_F(MacProbe, DisplayReports) {
  const auto nvidia = [](std::optional<std::uint64_t> memory) {
    return Gpu{.name = "NVIDIA GeForce GT 750M", .vendor = "nvidia", .memoryMb = memory};
  };
  // Doubled braces are literal ones for fmt. The memory cases built from this need a whole number,
  // a blank and an MB or GB unit in any letter case, with "MiB" accepted too. Words after the unit
  // are ignored, so "+4 MiB used" is 4, and a product too large for 64 bits is capped at the
  // maximum. Zero, fractions, TB and "1536MB" without a blank give no memory. A "spdisplays_vram"
  // string that cannot be read still hides the shared member, while one that is not a string lets
  // it speak.
  const auto entry = [](std::string_view members) {
    return fmt::format(R"({{"sppci_model": "NVIDIA GeForce GT 750M", {}}})", members);
  };
  struct Case {
    std::string document;
    std::vector<Gpu> gpus;
  };
  // The document's root must be an object, and a lone object under "SPDisplaysDataType" counts as
  // a list of one. Elements that are no objects or have no name are skipped without losing their
  // neighbours. A blank model skips its entry even when "_name" is good, since "_name" is only
  // asked when the model is no string.
  const Case cases[] = {
      {R"({"SPDisplaysDataType": {"sppci_model": " Apple M1 ", "spdisplays_vram_shared": "2 gib"}})",
       {{.name = "Apple M1", .vendor = "apple", .memoryMb = 2048}}},
      {R"([{"SPDisplaysDataType": [{"sppci_model": "Apple M1"}]}])", {}},
      {R"({"SPDisplaysDataType": null})", {}},
      {R"({"Other": [{"sppci_model": "Apple M1"}]})", {}},
      {R"({"SPDisplaysDataType": 5})", {}},
      // Names: "_name" when the model is not a string; a blank name skips the entry.
      {R"({"SPDisplaysDataType": [7, "Apple M1", {}, {"_name": "NVIDIA GeForce GT 750M"},
          {"sppci_model": 5, "_name": "Radeon Pro 560X"}, {"sppci_model": " ", "_name": "Radeon Pro 560X"},
          {"_name": "\u3000"}]})",
       {nvidia({}), {.name = "Radeon Pro 560X", .vendor = "amd"}}},
      // The vendor member speaks only when the name gives none.
      {R"({"SPDisplaysDataType": [{"sppci_model": "Display", "spdisplays_vendor": "sppci_vendor_Apple"},
          {"sppci_model": "Display"}, {"sppci_model": "Display", "spdisplays_vendor": 4318},
          {"sppci_model": "Intel Arc A770", "spdisplays_vendor": "sppci_vendor_Apple"}]})",
       {{.name = "Display", .vendor = "apple"},
        {.name = "Display", .vendor = "other", .integrated = true},
        {.name = "Display", .vendor = "other", .integrated = true},
        {.name = "Intel Arc A770", .vendor = "intel"}}},
      {fmt::format(
           R"({{"SPDisplaysDataType": [{}]}})",
           fmt::join(
               std::vector{entry(R"("spdisplays_vram": "1536 MB")"), entry(R"("spdisplays_vram": "8 GB")"),
                           entry(R"("spdisplays_vram": "+4 MiB used")"), entry(R"("spdisplays_vram": "3\u00a0Gb")"),
                           entry(R"("spdisplays_vram": "18446744073709551615 GB")"),
                           entry(R"("spdisplays_vram": "1536MB")"), entry(R"("spdisplays_vram": "0 MB")"),
                           entry(R"("spdisplays_vram": "1.5 GB")"), entry(R"("spdisplays_vram": "8 TB")"),
                           entry(R"("spdisplays_vram": "-8 GB")"),
                           entry(R"("spdisplays_vram": "n/a", "spdisplays_vram_shared": "1536 MB")"),
                           entry(R"("spdisplays_vram": 1536, "spdisplays_vram_shared": "1 GB")")},
               ", ")),
       {nvidia(1536), nvidia(8192), nvidia(4), nvidia(3072), nvidia(kMax64), nvidia({}), nvidia({}), nvidia({}),
        nvidia({}), nvidia({}), nvidia({}), nvidia(1024)}},
      {fmt::format(R"({{"SPDisplaysDataType": [{}, {}, {}, {}]}})",
                   entry(R"("spdisplays_mtlgpufamilysupport": " spdisplays_metal2 ")"),
                   entry(R"("spdisplays_mtlgpufamilysupport": "spdisplays_")"),
                   entry(R"("spdisplays_mtlgpufamilysupport": 3)"), entry(R"("x": 1)")),
       {{.name = "NVIDIA GeForce GT 750M", .vendor = "nvidia", .driver = "metal2"},
        nvidia({}),
        nvidia({}),
        nvidia({})}},
  };
  // The last case covers the driver: " spdisplays_metal2 " is trimmed and loses its prefix, while
  // a bare prefix or a number gives none.
  for (const Case& c : cases) {
    displays(c.document);
    EXPECT_EQ(collect({}).value().gpus, c.gpus) << c.document;
  }
}

// Text that is not UTF-8 must not fail the probe. Each bad byte becomes one U+FFFD in the texts,
// the numbers count as unread, and the display document that will not parse gives no GPUs.
TEST_F(MacProbe, GarbageFromEveryTool) {
  for (const std::string call :
       {"sysctl -n machdep.cpu.brand_string", "sysctl -n hw.physicalcpu", "sysctl -n hw.logicalcpu",
        "sysctl -n hw.memsize", "sw_vers -productVersion", "system_profiler SPDisplaysDataType -json"})
    answer(call, "\xff\xfe 1\x80");
  const SystemInfo info = collect({}).value();
  EXPECT_EQ(
      info,
      (SystemInfo{.cpu = "\uFFFD\uFFFD 1\uFFFD", .threads = online(), .os = "macOS \uFFFD\uFFFD 1\uFFFD (x86_64)"}));
}

// A tool that cannot be found costs only its own fields. The thread count and the name "macOS"
// have fallbacks, so the record is never quite empty.
TEST_F(MacProbe, MissingTools) {
  for (const char* program : {"sysctl", "sw_vers", "system_profiler"}) fs::remove(dir_ / program);
  EXPECT_EQ(sysctl_value("hw.memsize"), std::nullopt);
  EXPECT_EQ(collect({}).value(), (SystemInfo{.threads = online(), .os = "macOS (x86_64)"}));
}

TEST_F(MacProbe, AToolPastItsLimitIsKilledAndTheRestStays) {
  sysctl("hw.logicalcpu", "4");
  answer("sw_vers -productVersion", "14.5");
  // exec puts sleep in the shell's own process, so killing the tool ends the sleep as well and
  // leaves no grandchild behind.
  tool("system_profiler", "exec /bin/sleep 30\n");
  // Only the display tool gets the short limit. The other tools keep their defaults, so a slow
  // machine does not cost their answers.
  const SystemInfo info = collect({.gpus = 100ms}).value();
  EXPECT_EQ(info, (SystemInfo{.threads = 4, .os = "macOS 14.5 (x86_64)"}));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

// Failing to start a reader is an error of the launcher's own process and not a missing tool, so
// collect gives an error and drops what it has already read.
TEST_F(MacProbe, AToolWithoutItsReaderFailsTheWholeProbe) {
  sysctl("hw.memsize", "17179869184\n");
  int readers = 0;
  const ThreadStart third_fails = [&](std::function<void()> job) {
    // The third start is refused without running the job. By the order of calls that is "sysctl -n
    // hw.logicalcpu", and the message names the program only.
    return ++readers != 3 && run_detached(std::move(job));
  };
  const auto info = collect({.start_reader = third_fails});
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().render(), "cannot start the reader of sysctl");
  // A count of exactly three shows that no further tool was tried after the failure.
  EXPECT_EQ(readers, 3);
}

}  // namespace
}  // namespace sysinfo::macos
}  // namespace cv
