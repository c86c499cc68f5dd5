#include "progress.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace cv::tool {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / kMiB; }

unsigned percent(const Progress& p) {
  const auto ratio = [](std::uint64_t done, std::uint64_t total) {
    return static_cast<unsigned>(std::min(done, total) * 100.0 / static_cast<double>(total));
  };
  if (p.total_bytes > 0) return ratio(p.done_bytes, p.total_bytes);
  if (p.total_files > 0) return ratio(p.files, p.total_files);
  return 100;
}

std::string time_left(const Progress& p) {
  if (p.done_bytes >= p.total_bytes) return clock_text(0);
  if (p.speed_bps == 0) return "-:--";
  return clock_text((p.total_bytes - p.done_bytes + p.speed_bps - 1) / p.speed_bps);
}

// "1 file", "3 files".
std::string counted(std::uint64_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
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
  if (seconds < 3600) return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string summary(const std::string& what, const install::InstallStats& stats, std::chrono::seconds took) {
  return fmt::format("{} in {}: {} written, {} downloaded ({:.1f} MiB), {} reused, {} deleted.", what,
                     clock_text(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0))),
                     counted(stats.files_written, "file"), counted(stats.chunks_downloaded, "chunk"),
                     mib(stats.bytes_downloaded), counted(stats.chunks_reused, "chunk"),
                     counted(stats.files_deleted, "file"));
}

void ProgressPrinter::operator()(const Progress& p) {
  const std::lock_guard lock(mutex_);
  if (!terminal_) {
    std::fprintf(stderr, "%s\n", plain_line(p).c_str());
    return;
  }
  // Back to the line's start, the new text, then clear what a longer earlier text left behind.
  std::fprintf(stderr, "\r%s\033[K", terminal_line(p).c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressPrinter::finish() {
  const std::lock_guard lock(mutex_);
  if (drawn_) std::fputc('\n', stderr);
  drawn_ = false;
}

}  // namespace cv::tool
