#pragma once
// Prefixed environment overrides, the platform id and the set of servers the launcher talks to.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv {

// The two built-in server hosts. The default endpoints are made from them, and the log masks exactly these.
inline constexpr std::string_view kOriginHost = "origin.moltrix.example";
inline constexpr std::string_view kMirrorHost = "mirror.moltrix.example";

// Looked up in this order: an environment prepared for an older launcher keeps working.
inline constexpr std::string_view kEnvPrefixes[] = {"MOLTRIX", "ZORVAN", "CINDERVOX"};

// The first prefixed variable that is set with a UTF-8 value (an empty value counts as set).
std::optional<std::string> env_var(std::string_view name);
// The first prefixed variable that is set, whatever its bytes; for settings where only presence matters.
std::optional<std::string> env_var_os(std::string_view name);

// HOME when it is set and not empty, else the account's home folder from the user database; none when unknown.
std::optional<std::filesystem::path> home_folder();

// Where the window's web view keeps its website data ("data") and cache ("cache"), inside the launcher's data
// folder: the engine's own default is a folder named after the program, which is the older launcher's folder.
std::filesystem::path web_view_folder(const std::filesystem::path& data_dir);

// The per-user data folder: XDG_DATA_HOME when it is absolute, else ~/.local/share; none without a home.
std::optional<std::filesystem::path> user_data_home();

// The id of this build's own system: the game build it installs matches the launcher's self-updates.
#ifdef __APPLE__
inline constexpr std::string_view kBuildPlatform = "macos-universal";
#else
inline constexpr std::string_view kBuildPlatform = "linux-x86_64";
#endif

// kBuildPlatform, or "macos-universal", "linux-x86_64" or "windows-x86_64" when PLATFORM names one exactly.
std::string_view platform();

}  // namespace cv

namespace cv::net {

struct Endpoints {
  std::string api{};               // account API base
  std::vector<std::string> cdn{};  // build-host bases in order of preference; the index is the host's number
  std::string relay_api{};         // account API base for the relay route
  std::string relay_host{};        // relay host handed to the game

  // The built-in servers, each overridden by CDN, API, RELAY_API and RELAY_HOST.
  static Endpoints defaults();
};

// Splits a comma-separated list of build-host bases: each piece trimmed, trailing "/" removed, empties dropped.
std::vector<std::string> split_cdn(std::string_view text);

}  // namespace cv::net
