/*
 * Builds a problem report from the ends of the log files and shrinks it until its JSON fits the
 * body cap. Report::make reads each log through tail_text, which seeks near the end, repairs the
 * UTF-8, drops the partial first line and then hides personal data, so the stored texts are
 * already masked when they are serialised. Report::body trims those stored texts in place, so the
 * sizes from report_files_json match what is sent only once body has run.
 */
#include "report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include "env.hpp"
#include "fs.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv {
namespace {

json::Ordered file_json(const ReportFile& file) {
  return {{"name", file.name}, {"fileBytes", file.fileBytes}, {"text", file.text}, {"cut", file.cut}};
}

json::Ordered report_json(const Report& report) {
  json::Ordered files = json::Ordered::array();
  for (const ReportFile& file : report.files) files.push_back(file_json(file));
  // An absent `game` or `exitCode` becomes null, so its key is still present.
  return {{"kind", report.kind},
          {"launcher", report.launcher},
          {"platform", report.platform},
          {"game", report.game ? json::Ordered(*report.game) : json::Ordered()},
          {"exitCode", report.exitCode ? json::Ordered(*report.exitCode) : json::Ordered()},
          {"graphics", json::Ordered(report.graphics)},
          {"system", sysinfo::report_form(report.system)},
          {"files", std::move(files)}};
}

// The file whose text is longest; of equally long texts the later one.
ReportFile* longest_text(std::vector<ReportFile>& files) {
  // The list must not be empty; body returns before calling this when there are no files.
  ReportFile* longest = &files.front();
  for (ReportFile& file : files)
    if (file.text.size() >= longest->text.size()) longest = &file;
  return longest;
}

// Drops the oldest part of the text: the excess, a tenth more and 1 KiB, then up to the next line end.
void shorten(ReportFile& file, std::size_t excess) {
  // For an excess of 10,000 bytes this is 10,000 + 1,000 + 1,024 = 12,024, held to the text's
  // length. A text byte takes at least one byte of JSON, so a long enough text gets below the cap
  // in one round.
  const std::size_t cut = std::min(excess + excess / 10 + 1024, file.text.size());
  // Without a line end from here on the text becomes empty, so a text that is not empty shrinks on
  // every call and the loop in body comes to an end.
  const std::size_t line_end = file.text.find('\n', cut);
  file.text = line_end == std::string::npos ? std::string() : file.text.substr(line_end + 1);
  file.cut = true;
}

}  // namespace

Report Report::make(std::string kind, std::string launcher_version, SystemInfo system,
                    const std::filesystem::path& launcher_log, const std::optional<std::filesystem::path>& game_log) {
  Report report{.kind = std::move(kind),
                .launcher = std::move(launcher_version),
                .platform = std::string(cv::platform()),
                .system = std::move(system)};
  // A log that yields no tail adds no entry, so `files` may end up empty.
  const auto attach = [&](std::string name, const std::filesystem::path& path, std::uint64_t limit) {
    if (auto tail = report::tail_text(path, limit))
      report.files.push_back({std::move(name), tail->size, std::move(tail->text), tail->cut});
  };
  attach("launcher.log", launcher_log, report::kLauncherLogTail);
  if (game_log) attach("godot.log", *game_log, report::kGameLogTail);
  return report;
}

std::string Report::body() {
  for (;;) {
    // Measured anew each round, because escaping makes the JSON longer than the texts it holds.
    std::string text = json::to_text(report_json(*this));
    if (text.size() <= report::kBodyCap || files.empty()) return text;
    ReportFile* file = longest_text(files);
    // If even the longest text is empty, nothing is left to trim.
    if (file->text.empty()) return text;
    shorten(*file, text.size() - report::kBodyCap);
  }
}

}  // namespace cv

namespace cv::report {
namespace {

// At most `limit` bytes from the current position to the end.
std::optional<std::string> read_up_to(int fd, std::uint64_t limit) {
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  while (bytes.size() < limit) {
    // Asking for no more than what is left keeps the result within `limit` even if the log grows
    // while it is read.
    const std::size_t want = std::min<std::uint64_t>(buf.size(), limit - bytes.size());
    const ssize_t got = ::read(fd, buf.data(), want);
    // A signal interrupted the read before any byte arrived, so it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace

std::optional<Tail> tail_text(const std::filesystem::path& path, std::uint64_t limit) {
  const auto fd = open_regular(path);
  struct stat st {};
  // The size comes from the open descriptor, not the path, so it belongs to the file being read
  // even if the log is replaced meanwhile.
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file of 600,000 bytes with a limit of 524,288 is read from byte 75,712.
  const std::uint64_t start = size >= limit ? size - limit : 0;
  if (::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  auto bytes = read_up_to(fd->get(), limit);
  if (!bytes) return std::nullopt;

  // The seek may land inside a multi-byte character; its leftover bytes become U+FFFD here.
  std::string text = utf8_lossy(*bytes);
  const bool cut = size > limit;
  if (cut)
    if (const std::size_t line_end = text.find('\n'); line_end != std::string::npos) text.erase(0, line_end + 1);
  // Redaction comes after the partial line is gone, since a home path split by the seek would no
  // longer match.
  return Tail{redact::mask(redact::scrub(text)), size, cut};
}

std::optional<std::filesystem::path> game_log_path() {
  if (auto setting = env_var("GAME_LOG")) return std::filesystem::path(*setting);
#ifdef __APPLE__
  const auto home = home_folder();
  if (!home) return std::nullopt;
  return resolve_game_log_in(*home / "Library/Application Support/Godot/app_userdata");
#else
  const auto data = user_data_home();
  if (!data) return std::nullopt;
  return resolve_game_log_in(*data / "godot/app_userdata");
#endif
}

std::filesystem::path resolve_game_log_in(const std::filesystem::path& folder) {
  static constexpr std::array<std::string_view, 3> kProjects = {"MOLTRIX", "ZORVAN", "CINDERVOX"};
  for (std::string_view project : kProjects) {
    const auto candidate = folder / project / "logs/godot.log";
    struct stat st {};
    // The order of the names decides when several logs exist, not their age.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  // This path may not exist; tail_text then gives nothing and the report goes without a game log.
  return folder / kProjects.front() / "logs/godot.log";
}

json::Sorted report_files_json(const std::vector<ReportFile>& files) {
  json::Sorted out = json::Sorted::array();
  for (const ReportFile& file : files)
    out.push_back(
        {{"cut", file.cut}, {"fileBytes", file.fileBytes}, {"name", file.name}, {"sentBytes", file.text.size()}});
  return out;
}

}  // namespace cv::report
