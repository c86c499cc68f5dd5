#pragma once
// How moltrix-install shows its progress: on a terminal one line redrawn in place and a closing summary; elsewhere
// one plain line per tick that scripts can read.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "install/control.hpp"
#include "install/run.hpp"

namespace cv::tool {

// The download phase counts chunks, every other phase files.
std::string_view count_unit(const Progress& p);

// "moltrix-install: download 1048576/4194304 bytes 3/12 chunks 524288 B/s".
std::string plain_line(const Progress& p);

// "download  25%    1.0 of 4.0 MiB   0.5 MiB/s  0:06 left  3/12 chunks".
std::string terminal_line(const Progress& p);

// Whole seconds as "m:ss", or "h:mm:ss" from an hour on.
std::string clock_text(std::uint64_t seconds);

// "Installed 1.0.0 of stable into /games/stable in 0:21: 120 files written, ...".
std::string summary(const std::string& what, const install::InstallStats& stats, std::chrono::seconds took);

// "Checked stable 1.0.0 at /games/stable in 0:04: all 120 files are intact."
std::string intact_summary(const std::string& what, std::uint64_t files, std::chrono::seconds took);

// What a stop by `signal` ("SIGINT") kept, from the last report of the download phase if there was one:
// "stopped by SIGINT: 1.5 of 4.0 MiB downloaded are kept; the same command resumes".
std::string stop_report(std::string_view signal, const std::optional<Progress>& download);

// Writes each report to standard error in one of the two forms, and the launcher's log lines while it lives;
// called from the install's threads.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(bool terminal);
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  void operator()(const Progress& p);
  // On a terminal the line redrawn in place gives way to the log line and is drawn again below it.
  void log_line(std::string_view line);
  // Ends the redrawn line, so that what follows starts on a line of its own.
  void finish();
  // The last report of the download phase, if there was one.
  std::optional<Progress> last_download();

 private:
  bool terminal_;
  bool drawn_ = false;
  std::string shown_;  // the line drawn last
  std::optional<Progress> download_;
  std::mutex mutex_;
};

}  // namespace cv::tool
