/*
 * Pins the exact text of the installer's progress and result lines by comparing whole strings, so
 * a change in padding, rounding or wording fails here. Hand-built progress values go through the
 * terminal and plain formatters, and install counts and durations through the two summaries. The
 * cases share no state and can run in any order.
 */
#include "progress.hpp"

#include <gtest/gtest.h>

namespace cv::tool {
namespace {

// The 64-bit type matters: 7200 * kMiB below exceeds 32 bits.
constexpr std::uint64_t kMiB = 1 << 20;

TEST(ToolProgress, TerminalLineShowsPhasePercentMibSpeedAndTimeLeft) {
  struct Case {
    // Initialised by position: phase, bytes done, bytes total, bytes per second, items done, items
    // total, paused.
    Progress progress;
    std::string line;
  };
  // Time left is remaining bytes over speed: 3 MiB at 0.5 MiB/s gives 0:06, and 7200 MiB at 1
  // MiB/s gives 2:00:00.
  const Case cases[] = {
      {{"download", kMiB, 4 * kMiB, kMiB / 2, 3, 12, false},
       "download  25%     1.0 of 4.0 MiB    0.5 MiB/s  0:06 left  3/12 chunks"},
      // No speed yet: the time left is unknown, not infinite.
      {{"apply", 0, 3 * kMiB, 0, 0, 5, true},
       "apply      0%     0.0 of 3.0 MiB    0.0 MiB/s  -:-- left  0/5 files  paused"},
      // Nothing to count in bytes: the files give the percentage.
      {{"prepare", 0, 0, 0, 1, 4, false}, "prepare   25%     0.0 of 0.0 MiB    0.0 MiB/s  0:00 left  1/4 files"},
      {{"verify", 8 * kMiB, 8 * kMiB, kMiB, 2, 2, false},
       "verify   100%     8.0 of 8.0 MiB    1.0 MiB/s  0:00 left  2/2 files"},
      {{"download", 0, 7200 * kMiB, kMiB, 0, 1, false},
       "download   0%     0.0 of 7200.0 MiB    1.0 MiB/s  2:00:00 left  0/1 chunks"},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_line(c.progress), c.line);
}

TEST(ToolProgress, PlainLineCountsChunksWhileDownloading) {
  // Bytes stay unscaled here, and the phase picks the unit: chunks for download, files for apply.
  EXPECT_EQ(plain_line({"download", 10, 40, 5, 1, 4, false}), "moltrix-install: download 10/40 bytes 1/4 chunks 5 B/s");
  EXPECT_EQ(plain_line({"apply", 10, 40, 5, 1, 4, true}), "moltrix-install: apply 10/40 bytes 1/4 files 5 B/s paused");
}

TEST(ToolProgress, SummaryReadsAsASentence) {
  const install::InstallStats stats{.files_written = 3,
                                    .chunks_downloaded = 7,
                                    .bytes_downloaded = 3 * kMiB / 2,
                                    .chunks_reused = 2,
                                    .files_deleted = 1};
  // 75 seconds becomes 1:15, and a count of one takes the singular "file".
  EXPECT_EQ(summary("Installed stable 1.0.0 into /g/stable", stats, std::chrono::seconds(75)),
            "Installed stable 1.0.0 into /g/stable in 1:15: 3 files written, 7 chunks downloaded (1.5 MiB), "
            "2 chunks reused, 1 file deleted.");
  EXPECT_EQ(intact_summary("Checked stable 1.0.0 at /g/stable", 120, std::chrono::seconds(4)),
            "Checked stable 1.0.0 at /g/stable in 0:04: all 120 files are intact.");
  // A single file changes the whole clause and drops the number.
  EXPECT_EQ(intact_summary("Checked stable 1.0.0 at /g/stable", 1, std::chrono::seconds(4)),
            "Checked stable 1.0.0 at /g/stable in 0:04: the file is intact.");
}

}  // namespace
}  // namespace cv::tool
