/*
 * Works out folders, platform and servers from the environment, with built-in values behind it.
 * Prefixed settings share one lookup that tries the prefixes in turn, and the platform id and the
 * endpoints are built on it. HOME and XDG_DATA_HOME are read without a prefix, and the home folder
 * feeds the data folder. Nothing is cached, so a later call sees a changed environment.
 */
#include "env.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "text.hpp"

namespace cv {

namespace {

std::optional<std::string> first_prefixed(std::string_view name, bool need_utf8) {
  for (std::string_view prefix : kEnvPrefixes) {
    const std::string variable = fmt::format("{}_{}", prefix, name);
    const char* value = std::getenv(variable.c_str());
    // A value that is not UTF-8 is passed over, not fatal: with MOLTRIX_CDN malformed, a valid
    // ZORVAN_CDN still counts.
    if (value && (!need_utf8 || is_valid_utf8(value))) return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var_os(std::string_view name) { return first_prefixed(name, false); }
std::optional<std::string> env_var(std::string_view name) { return first_prefixed(name, true); }

std::optional<std::filesystem::path> home_folder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry gives 0 with found left null, so both are checked. The strings lie in
  // buffer, so the path is copied out before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

std::filesystem::path web_view_folder(const std::filesystem::path& data_dir) { return data_dir / "webview"; }

std::optional<std::filesystem::path> user_data_home() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

std::string_view platform() {
  static constexpr std::string_view kIds[] = {"linux-x86_64", "windows-x86_64", "macos-universal"};
  // The result is a view, so the matching constant is returned, not value, whose text dies with
  // this call.
  if (const auto value = env_var("PLATFORM"))
    for (std::string_view id : kIds)
      if (*value == id) return id;
  return kBuildPlatform;
}

}  // namespace cv

namespace cv::net {

std::vector<std::string> split_cdn(std::string_view text) {
  std::vector<std::string> bases;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop: "a/, ,b" has size 6, gives "a" and
  // "b", and stops at 7.
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_trailing_slashes(trim_ws(text.substr(start, comma - start)));
    if (!piece.empty()) bases.emplace_back(piece);
    start = comma + 1;
  }
  return bases;
}

Endpoints Endpoints::defaults() {
  const std::string builtin_cdn =
      fmt::format("https://{}:8093/moltrix,https://{}:8093/moltrix", kMirrorHost, kOriginHost);
  // Only an unset variable falls back: a CDN set to empty text gives no bases at all.
  const std::string cdn_text = env_var("CDN").value_or(builtin_cdn);
  Endpoints e;
  e.api = env_var("API").value_or(fmt::format("https://{}:8092", kOriginHost));
  e.cdn = split_cdn(cdn_text);
  e.relay_api = env_var("RELAY_API").value_or(fmt::format("https://{}:8092", kMirrorHost));
  e.relay_host = env_var("RELAY_HOST").value_or(std::string(kMirrorHost));
  return e;
}

}  // namespace cv::net
