#pragma once
// The launcher log: launcher.log in the data folder and one older generation, launcher.log.1. Every line is
// masked (built-in server addresses and other IPv4 addresses) and scrubbed (home folder) before it is written,
// so a log attached to a report names no server and no user.

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace cv::log {

// Re-masks the old logs, rotates a log over 2 MiB and opens the log for appending. Never fails: without a log
// file lines go to standard error only.
void init(const std::filesystem::path& path);

// Writes one line: to standard error (or the echo) always, and to the log file as "{unix seconds} {text}". Control
// characters in the text are escapes ("\n", "\x1b"), so one call always writes exactly one line.
void line(std::string_view text);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  line(std::string_view(fmt::format(format, std::forward<Args>(args)...)));
}

// Hands each line, without its line break, to `echo` instead of writing it to standard error (a program that
// redraws a line there must clear it first); an empty one restores standard error. Once this returns, the echo
// replaced is no longer called.
void echo_to(std::function<void(std::string_view line)> echo);

// Returns once a line being written on another thread has been written.
void flush();

}  // namespace cv::log
