/*
 * Runs real programs through run, and checks the rules that name a GPU's vendor and tell
 * integrated from discrete. run has two levels of result: an error when its own reader cannot
 * start, and otherwise an optional that is empty when the tool gave no usable output. Several
 * tests then call waitpid for any child, so they need a process with no other children. The last
 * test collects from the machine it runs on and can only check loose bounds.
 */
#include "probe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace cv::sysinfo {
namespace {

using namespace std::chrono_literals;

// Standard error is left out, and exit status 3 does not discard what was printed. A program that
// does not exist is an empty value and not an error.
TEST(Probe, RunGivesTheWholeOutputWhateverTheStatus) {
  EXPECT_EQ(run("sh", {"-c", "printf 'a\\nb'; echo err >&2; exit 3"}, 5s), "a\nb");
  EXPECT_EQ(run("moltrix-no-such-tool", {}, 5s), std::nullopt);
}

TEST(Probe, RunKillsAToolPastItsLimitAndLeavesNoZombie) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("sleep", {"30"}, 50ms), std::nullopt);
  // Far below the 30 s of the sleep, yet wide enough for a loaded machine to start and kill the
  // tool.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // no child left, not even a zombie
  EXPECT_EQ(errno, ECHILD);
}

// A tool that prints without end must not grow the probe: only the output cap can end these runs before the
// test's own time-out. The last one ignores the closed pipe and runs on, so it is killed.
TEST(Probe, RunStopsAToolThatPrintsTooMuch) {
  struct Case {
    std::string script;
    std::optional<std::size_t> size;
  };
  // The cap is inclusive: exactly kToolOutputCap bytes come back whole. One byte more gives
  // nothing at all and not a shortened text.
  const Case cases[] = {
      {fmt::format("head -c {} /dev/zero", kToolOutputCap), kToolOutputCap},
      {fmt::format("head -c {} /dev/zero", kToolOutputCap + 1), std::nullopt},
      {"exec yes", std::nullopt},
      {"trap '' PIPE; while :; do cat /dev/zero; done", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto output = run("sh", {"-c", c.script}, 10min);
    ASSERT_TRUE(output) << c.script;
    // Comparing sizes keeps a failure from printing the whole output.
    EXPECT_EQ(output->transform([](const std::string& text) { return text.size(); }), c.size) << c.script;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << c.script;
  }
}

TEST(Probe, RunFailsWhenItsReaderCannotStart) {
  // The tool is already running when its reader is refused, so run must end it itself and not wait
  // for the sleep or the limit.
  const auto output = run("sleep", {"30"}, 10min, [](std::function<void()>) { return false; });
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().render(), "cannot start the reader of sleep");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // killed and reaped
  EXPECT_EQ(errno, ECHILD);
}

// Matching is more than a search for letters in any case: "Corporation" contains "ati", yet the
// Linux listing expects "Intel Corporation" to be intel. A PCI vendor id in brackets is enough by
// itself.
TEST(Probe, Vendors) {
  const std::pair<const char*, const char*> cases[] = {
      {"Intel UHD Graphics 630", "intel"},  {"AMD Radeon Pro 5500M", "amd"}, {"Radeon Pro 560X", "amd"},
      {"NVIDIA GeForce GT 750M", "nvidia"}, {"sppci_vendor_Apple", "apple"}, {"Display", "other"},
      {"Vendor [10de]", "nvidia"},          {"ATI Technologies", "amd"},
  };
  for (const auto& [text, vendor] : cases) EXPECT_EQ(vendor_of(text), vendor) << text;
}

// Intel counts as integrated unless an Arc name carries a model such as A770 or the word Pro. For
// AMD, three digits and an M (780M) are integrated but four (5500M) are not, and Vega 8 is while
// Vega 56 is not. An unknown vendor counts as integrated.
TEST(Probe, Integrated) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"intel", "Intel Iris Plus Graphics 655", true},
      {"intel", "Intel Arc A770", false},
      {"intel", "Intel Arc Graphics", true},
      {"intel", "Intel Corporation DG2 [Arc A380]", false},
      {"intel", "Intel Arc Pro Graphics", false},
      {"amd", "AMD Radeon 780M", true},
      {"amd", "AMD Radeon RX Vega 56", false},
      {"amd", "AMD Radeon Vega 8 Graphics", true},
      {"amd", "AMD Radeon Pro 5500M", false},
      {"amd", "Advanced Micro Devices, Inc. [AMD/ATI] Rembrandt [Radeon 680M]", true},
      {"nvidia", "NVIDIA GeForce MX150", false},
      {"apple", "Apple M1", false},
      {"other", "Anything", true},
  };
  for (const auto& [vendor, name, integrated] : cases) EXPECT_EQ(is_integrated(vendor, name), integrated) << name;
}

TEST(Probe, CollectsThisMachine) {
  const SystemInfo info = collect().value();
  EXPECT_GT(info.threads, 0u);
  EXPECT_GT(info.ramMb, 0u);
  EXPECT_TRUE(info.os.ends_with(")"));
  // collect leaves the screens empty; they are no part of what the probe reads.
  EXPECT_TRUE(info.screens.empty());
}

}  // namespace
}  // namespace cv::sysinfo
