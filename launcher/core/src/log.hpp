#pragma once
// The launcher log: launcher.log in the data folder and one older generation, launcher.log.1. Every line is
// masked (built-in server addresses and other IPv4 addresses) and scrubbed (home folder) before it is written,
// so a log attached to a report names no server and no user.

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace cv::log {

// Re-masks the old logs, rotates a log over 2 MiB and opens the log for appending. Never fails: without a log
// file lines go to standard error only.
void init(const std::filesystem::path& path);

// Writes one line: to standard error always, and to the log file as "{unix seconds} {text}". Control characters
// in the text are escapes ("\n", "\x1b"), so one call always writes exactly one line.
void line(std::string_view text);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Returns once a line being written on another thread has been written.
void flush();

}  // namespace cv::log
