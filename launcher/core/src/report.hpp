#pragma once
// Problem reports: one JSON document describing the machine, the installed build and the last game end, with
// the tails of the launcher's and the game's logs, and the reading of a log's tail.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "sysinfo.hpp"

namespace cv {

// One attached log tail.
struct ReportFile {
  std::string name;  // "launcher.log" or "godot.log"
  std::uint64_t fileBytes = 0;
  std::string text;  // scrubbed and masked
  bool cut = false;  // the text is not the whole file
  bool operator==(const ReportFile&) const = default;
};

struct Report {
  std::string kind;  // "manual" or "crash"
  std::string launcher;
  std::string platform;
  std::optional<json::Sorted> game{};  // {"channel", "version"} of the installed build
  std::optional<std::int64_t> exitCode{};
  json::Sorted graphics{};  // {"class", "graphics", "lastExit", "why"}
  SystemInfo system{};
  std::vector<ReportFile> files{};

  // A report with the tails of the launcher log and, when a path is given, the game log; a log that cannot be
  // read is left out. `game`, `exitCode` and `graphics` stay empty for the caller to fill.
  static Report make(std::string kind, std::string launcher_version, SystemInfo system,
                     const std::filesystem::path& launcher_log, const std::optional<std::filesystem::path>& game_log);

  // The compact JSON text sent to the account API. While it is over the body cap, the longest text (the later
  // one of equal texts) loses its oldest lines and is marked cut; a report that stays over the cap once every
  // text is empty comes back over it.
  std::string body();
};

}  // namespace cv

namespace cv::report {

inline constexpr std::uint64_t kLauncherLogTail = 524'288;
inline constexpr std::uint64_t kGameLogTail = 1'228'800;
inline constexpr std::size_t kBodyCap = 1'900'000;

struct Tail {
  std::string text;
  std::uint64_t size = 0;  // of the whole file
  bool cut = false;        // the file was larger than the limit
};

// The last `limit` bytes of a file as UTF-8 text, scrubbed and masked. A cut tail starts after its first line
// feed, so that it begins with a whole line (a tail without one stays whole). None when the file cannot be read.
std::optional<Tail> tail_text(const std::filesystem::path& path, std::uint64_t limit);

// The game's log: the setting GAME_LOG unchanged, else the one found in the engine's user data folder, which is
// godot/app_userdata in the per-user data folder on Linux and Library/Application Support/Godot/app_userdata in
// the home folder on macOS; none without a home folder.
std::optional<std::filesystem::path> game_log_path();

// The first of MOLTRIX, ZORVAN and CINDERVOX "/logs/godot.log" in `folder` that exists (symbolic links
// followed), else the MOLTRIX one.
std::filesystem::path resolve_game_log_in(const std::filesystem::path& folder);

// [{"cut", "fileBytes", "name", "sentBytes"}] in the order of the files.
json::Sorted report_files_json(const std::vector<ReportFile>& files);

}  // namespace cv::report
