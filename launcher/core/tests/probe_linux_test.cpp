// The reader of the Linux machine the launcher stands in on: the kernel's files, os-release and the PCI listing.

#include <gtest/gtest.h>

#include "probe/linux.hpp"

namespace cv::sysinfo::linux_os {
namespace {

// Cores are the distinct pairs of physical id and core id, while threads are the processor
// records. The four records here hold the pairs (0,0), (0,0), (0,1) and (1,0), so three cores and
// four threads. Counting core ids alone would give two, because core 0 exists on both sockets.
TEST(LinuxProbe, CpuInfo) {
  const CpuFacts facts = parse_cpuinfo(
      "processor\t: 0\nmodel name\t: Cpu X @ 3.0GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 1\nmodel name\t: Cpu X @ 3.0GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
      "processor\t: 2\nmodel name\t: Cpu X @ 3.0GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
      "processor\t: 3\nmodel name\t: Cpu X @ 3.0GHz\nphysical id\t: 1\ncore id\t\t: 0\n");
  EXPECT_EQ(facts.cpu, "Cpu X @ 3.0GHz");
  EXPECT_EQ(facts.cores, 3u);
  EXPECT_EQ(facts.threads, 4u);
  // Without the id lines the core count is unknown, which is nullopt and not zero, yet the threads
  // are still counted. No blank line parts these two records.
  const CpuFacts bare = parse_cpuinfo("processor : 0\nprocessor : 1\n");
  EXPECT_EQ(bare.cpu, "");
  EXPECT_EQ(bare.cores, std::nullopt);
  EXPECT_EQ(bare.threads, 2u);
}

TEST(LinuxProbe, MemInfo) {
  // The kernel's kB figure is divided by 1024 and rounded down: 16777216 becomes 16384, and 1023
  // becomes 0. A leading plus is accepted. A negative, fractional or overflowing number and a text
  // without MemTotal all give 0, so 0 also means unknown.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"MemTotal:       16777216 kB\nMemFree: 1 kB\n", 16384},
      {"MemTotal: +16777216 kB\n", 16384},
      {"MemTotal: 1023 kB\n", 0},
      {"MemTotal: -8 kB\n", 0},
      {"MemTotal: 8.0 kB\n", 0},
      {"MemTotal: 99999999999999999999999 kB\n", 0},
      {"MemFree: 1 kB\n", 0},
  };
  for (const auto& [text, mib] : cases) EXPECT_EQ(parse_meminfo(text), mib) << text;
}

// PRETTY_NAME is taken over NAME, and its double or single quotes are cut. A blank name and an
// absent os-release both fall back to plain "Linux", so the architecture always has a text to
// stand behind.
TEST(LinuxProbe, OsText) {
  EXPECT_EQ(os_text("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "x86_64"),
            "Debian GNU/Linux 12 (bookworm) (x86_64)");
  EXPECT_EQ(os_text("PRETTY_NAME='Arch Linux'\n", "x86_64"), "Arch Linux (x86_64)");
  EXPECT_EQ(os_text("PRETTY_NAME=\"  \"\n", "x86_64"), "Linux (x86_64)");
  EXPECT_EQ(os_text(std::nullopt, "x86_64"), "Linux (x86_64)");
}

TEST(LinuxProbe, PciListing) {
  const auto gpus = parse_lspci(
      "Slot:\t00:02.0\nClass:\tVGA compatible controller [0300]\nVendor:\tIntel Corporation [8086]\n"
      "Device:\tCoffeeLake-S GT2 [UHD Graphics 630] [3e98]\nDriver:\ti915\n\n"
      "Slot:\t00:1f.3\nClass:\tAudio device [0403]\nVendor:\tIntel Corporation [8086]\nDevice:\tAudio [a348]\n\n"
      "Slot:\t01:00.0\nClass:\t3D controller [0302]\nVendor:\tNVIDIA Corporation [10de]\n"
      "Device:\tTU104 [GeForce RTX 2080] [1e82]\n\n"
      "Slot:\t02:00.0\nClass:\tDisplay controller [0380]\nVendor:\tVendor [1af4]\nDevice:\tVirtual GPU [1050]\n\n"
      "Slot:\t03:00.0\nClass:\tVGA compatible controller [0300]\nVendor:\t [1234]\nDevice:\t [1111]\n");
  // Five records give three entries: the audio controller is no display device, and one more
  // record is left out.
  ASSERT_EQ(gpus.size(), 3u);
  // The name joins vendor and device after cutting the trailing id from each, here [8086] and
  // [3e98]. The inner brackets of "[UHD Graphics 630]" belong to the name and stay.
  EXPECT_EQ(gpus[0], (Gpu{.name = "Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]",
                          .vendor = "intel",
                          .memoryMb = std::nullopt,
                          .driver = "i915",
                          .integrated = true}));
  // This record has no Driver line, so the driver is nullopt and not an empty text.
  EXPECT_EQ(gpus[1], (Gpu{.name = "NVIDIA Corporation TU104 [GeForce RTX 2080]",
                          .vendor = "nvidia",
                          .memoryMb = std::nullopt,
                          .driver = std::nullopt,
                          .integrated = false}));
  EXPECT_EQ(gpus[2].vendor, "other");
  EXPECT_TRUE(gpus[2].integrated);
  EXPECT_TRUE(parse_lspci("").empty());
}

}  // namespace
}  // namespace cv::sysinfo::linux_os
