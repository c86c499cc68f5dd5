#include "settings.hpp"

#include <algorithm>
#include <cstdlib>

#include "env.hpp"
#include "fs.hpp"
#include "json.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

using json::Value;

constexpr std::string_view kFreshChannel = "playtest";

constexpr std::string_view kFields[] = {
    "installDir",  "limitMBps",    "language",     "channel",       "remember", "motion",         "autoCloseOnLaunch",
    "lastVersion", "graphicsMode", "crashReports", "crashFallback", "route",    "relaySuggested", "readNewsIds"};

// The position of a key in the field list, found when compiling, so reordering the list cannot misread a field.
consteval std::size_t field(std::string_view key) {
  const auto found = std::ranges::find(kFields, key);
  if (found == std::end(kFields)) throw "not a settings field";
  return static_cast<std::size_t>(found - std::begin(kFields));
}

// Reads field `index` into `out`: required fields fail when absent, optional ones keep what `out` holds.
template <class T, class Reader>
[[nodiscard]] Status read_field(const json::Record& r, std::size_t index, bool required, Reader read, T& out) {
  const Value* v = r.get(index);
  if (!v) {
    if (required) return fail(r.missing(index));
    return {};
  }
  out = CV_TRY(read(*v));
  return {};
}

[[nodiscard]] Result<std::vector<std::string>> read_strings(const Value& v) { return json::read_array(v, json::read_string); }

}  // namespace

std::expected<std::string, std::string> default_install_dir() {
  const auto home = home_folder();
  std::string dir = (home ? *home / "Games" / "MOLTRIX" : std::filesystem::path(".") / "MOLTRIX").string();
  if (!is_valid_utf8(dir)) return std::unexpected("the home folder's name is not valid UTF-8");
  return dir;
}

bool is_known_channel(std::string_view channel) { return channel == "playtest" || channel == "stable"; }

std::string default_graphics_mode() { return "auto"; }
std::string default_route() { return "direct"; }

Settings Settings::fresh() {
  Settings s;
  s.installDir = default_install_dir().value_or("");
  s.language = "ru";
  s.channel = kFreshChannel;
  s.graphicsMode = default_graphics_mode();
  s.route = default_route();
  return s;
}

Result<Settings> settings_from_json(std::string_view text) {
  const auto doc = CV_TRY(json::parse(text));
  const auto r = CV_TRY(json::Record::open(doc, "Settings", {std::begin(kFields), std::end(kFields)}));
  Settings s;
  s.graphicsMode = default_graphics_mode();
  s.route = default_route();
  Status steps[] = {
      read_field(r, field("installDir"), true, json::read_string, s.installDir),
      read_field(r, field("limitMBps"), true, json::read_u64, s.limitMBps),
      read_field(r, field("language"), true, json::read_string, s.language),
      read_field(r, field("channel"), true, json::read_string, s.channel),
      read_field(r, field("remember"), true, json::read_bool, s.remember),
      read_field(r, field("motion"), false, json::read_bool, s.motion),
      read_field(r, field("autoCloseOnLaunch"), false, json::read_bool, s.autoCloseOnLaunch),
      read_field(r, field("lastVersion"), false, json::read_string, s.lastVersion),
      read_field(r, field("graphicsMode"), false, json::read_string, s.graphicsMode),
      read_field(r, field("crashReports"), false, json::read_bool, s.crashReports),
      read_field(r, field("crashFallback"), false, json::read_bool, s.crashFallback),
      read_field(r, field("route"), false, json::read_string, s.route),
      read_field(r, field("relaySuggested"), false, json::read_bool, s.relaySuggested),
      read_field(r, field("readNewsIds"), false, read_strings, s.readNewsIds),
  };
  for (auto& step : steps)
    if (!step) return fail(std::move(step.error()));
  // The channel names the install folder and goes into the build hosts' URLs: a foreign one is not followed.
  if (!is_known_channel(s.channel)) s.channel = kFreshChannel;
  return s;
}

Result<std::string> settings_to_json(const Settings& s) {
  if (!is_valid_utf8(s.installDir)) return fail("path contains invalid UTF-8 characters");
  const json::Ordered doc = {
      {"installDir", s.installDir},
      {"limitMBps", s.limitMBps},
      {"language", s.language},
      {"channel", s.channel},
      {"remember", s.remember},
      {"motion", s.motion},
      {"autoCloseOnLaunch", s.autoCloseOnLaunch},
      {"lastVersion", s.lastVersion},
      {"graphicsMode", s.graphicsMode},
      {"crashReports", s.crashReports},
      {"crashFallback", s.crashFallback},
      {"route", s.route},
      {"relaySuggested", s.relaySuggested},
      {"readNewsIds", s.readNewsIds},
  };
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

Status write_settings_file(const std::filesystem::path& dir, const Settings& settings) {
  const auto text = CV_TRY(settings_to_json(settings));
  return write_file_atomic(dir / "settings.json", text);
}

}  // namespace cv::app
