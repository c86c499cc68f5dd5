/*
 * Turns the progress ticks of a run into text on standard error and words its closing sentences.
 * Each tick goes through ProgressPrinter, which prints a full line or, on a terminal, redraws one
 * line in place. The printer also receives the log's lines, and one mutex covers both paths, so
 * that neither breaks into the other's output. It keeps the latest download tick, from which the
 * caller has stop_report say what was kept. Call finish before writing anything else to standard
 * error, or the text lands on the drawn line.
 */
#include "progress.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "log.hpp"

namespace cv::tool {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

unsigned percent(const Progress& p) {
  const auto ratio = [](std::uint64_t done, std::uint64_t total) {
    // Needs a total above 0. The cast cuts off the fraction, so 999 of 1000 shows 99 and 100
    // appears only when all is done; a count beyond the total is held at 100.
    return static_cast<unsigned>(std::min(done, total) * 100.0 / static_cast<double>(total));
  };
  if (p.total_bytes > 0) return ratio(p.done_bytes, p.total_bytes);
  // Without bytes to count, the files give the share; with neither, there is nothing to do and it
  // is 100.
  if (p.total_files > 0) return ratio(p.files, p.total_files);
  return 100;
}

std::string time_left(const Progress& p) {
  // Tested first, since the unsigned subtraction below would wrap if more were done than the
  // total.
  if (p.done_bytes >= p.total_bytes) return clock_text(0);
  if (p.speed_bps == 0) return "-:--";
  // Rounds up, so 0:00 is not shown while bytes remain: 10 bytes at 4 B/s give (10 + 3) / 4 = 3
  // seconds.
  return clock_text((p.total_bytes - p.done_bytes + p.speed_bps - 1) / p.speed_bps);
}

// "1 file", "3 files".
std::string counted(std::uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

// A run's duration; a clock set back meanwhile makes it 0.
std::string took_text(std::chrono::seconds took) {
  return clock_text(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)));
}

}  // namespace

std::string_view count_unit(const Progress& p) { return p.kind == "download" ? "chunks" : "files"; }

std::string plain_line(const Progress& p) {
  return fmt::format("moltrix-install: {} {}/{} bytes {}/{} {} {} B/s{}", p.kind, p.done_bytes, p.total_bytes, p.files,
                     p.total_files, count_unit(p), p.speed_bps, p.paused ? " paused" : "");
}

std::string terminal_line(const Progress& p) {
  return fmt::format("{:<8} {:>3}%  {:>6.1f} of {:.1f} MiB  {:>5.1f} MiB/s  {} left  {}/{} {}{}", p.kind, percent(p),
                     mib(p.done_bytes), mib(p.total_bytes), mib(p.speed_bps), time_left(p), p.files, p.total_files,
                     count_unit(p), p.paused ? "  paused" : "");
}

std::string clock_text(std::uint64_t seconds) {
  // 65 gives "1:05"; from an hour on the minutes are padded too, so 3725 gives "1:02:05".
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string summary(const std::string& what, const install::InstallStats& stats, std::chrono::seconds took) {
  return fmt::format("{} in {}: {} written, {} downloaded ({:.1f} MiB), {} reused, {} deleted.", what, took_text(took),
                     counted(stats.files_written, "file"), counted(stats.chunks_downloaded, "chunk"),
                     mib(stats.bytes_downloaded), counted(stats.chunks_reused, "chunk"),
                     counted(stats.files_deleted, "file"));
}

std::string intact_summary(const std::string& what, std::uint64_t files, std::chrono::seconds took) {
  return fmt::format("{} in {}: {} intact.", what, took_text(took),
                     files == 1 ? "the file is" : fmt::format("all {} files are", files));
}

std::string stop_report(std::string_view signal, const std::optional<Progress>& download) {
  if (!download || download->done_bytes == 0)
    return fmt::format("stopped by {} with nothing downloaded; the same command resumes", signal);
  return fmt::format("stopped by {}: {:.1f} of {:.1f} MiB downloaded are kept; the same command resumes", signal,
                     mib(download->done_bytes), mib(download->total_bytes));
}

ProgressPrinter::ProgressPrinter(bool terminal) : terminal_(terminal) {
  // The callback holds this object's address, so the destructor takes it back.
  log::echo_to([this](std::string_view line) { log_line(line); });
}

ProgressPrinter::~ProgressPrinter() { log::echo_to({}); }

void ProgressPrinter::operator()(const Progress& p) {
  const std::lock_guard lock(mutex_);
  // Kept apart from ticks of other kinds, which leave it as it is.
  if (p.kind == "download") download_ = p;
  if (!terminal_) {
    std::fprintf(stderr, "%s\n", plain_line(p).c_str());
    return;
  }
  shown_ = terminal_line(p);
  // Back to the line's start, the new text, then clear what a longer earlier text left behind.
  std::fprintf(stderr, "\r%s\033[K", shown_.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressPrinter::log_line(std::string_view line) {
  const std::lock_guard lock(mutex_);
  const int size = static_cast<int>(line.size());
  // Wipes the drawn line, puts the log line in its place and draws the progress again below it.
  // The explicit length is needed because a string_view need not end in a null.
  if (drawn_)
    std::fprintf(stderr, "\r\033[K%.*s\n%s", size, line.data(), shown_.c_str());
  else
    std::fprintf(stderr, "%.*s\n", size, line.data());
  std::fflush(stderr);
}

void ProgressPrinter::finish() {
  const std::lock_guard lock(mutex_);
  if (drawn_) std::fputc('\n', stderr);
  // A second call then adds no newline, and later log lines print plainly. The last download tick
  // stays readable.
  drawn_ = false;
}

std::optional<Progress> ProgressPrinter::last_download() {
  const std::lock_guard lock(mutex_);
  return download_;
}

}  // namespace cv::tool
