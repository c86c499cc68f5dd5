#include "settings.hpp"

#include <tuple>
#include <type_traits>

#include "env.hpp"
#include "fs.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

using json::Value;

// What a field is to the file and the page: required fields must be in settings.json, shown ones go to the page.
constexpr unsigned kRequired = 1, kShown = 2;

template <class T>
struct Field {
  std::string_view key;
  T Settings::*member;
  unsigned use = 0;
};

// Every field once, in the file's order; the keys name them in the file and on the page alike.
constexpr auto kFields = std::tuple{
    Field{"installDir", &Settings::installDir, kRequired | kShown},
    Field{"limitMBps", &Settings::limitMBps, kRequired | kShown},
    Field{"language", &Settings::language, kRequired | kShown},
    Field{"channel", &Settings::channel, kRequired},
    Field{"remember", &Settings::remember, kRequired},
    Field{"motion", &Settings::motion, kShown},
    Field{"autoCloseOnLaunch", &Settings::autoCloseOnLaunch, kShown},
    Field{"lastVersion", &Settings::lastVersion},
    Field{"graphicsMode", &Settings::graphicsMode, kShown},
    Field{"crashReports", &Settings::crashReports, kShown},
    Field{"crashFallback", &Settings::crashFallback},
    Field{"route", &Settings::route, kShown},
    Field{"relaySuggested", &Settings::relaySuggested},
    Field{"readNewsIds", &Settings::readNewsIds, kShown},
};

// Calls `visit(field, index)` for every field in order.
template <class Visit>
void for_each_field(Visit visit) {
  std::apply(
      [&](const auto&... field) {
        std::size_t index = 0;
        (visit(field, index++), ...);
      },
      kFields);
}

std::vector<std::string_view> field_keys() {
  std::vector<std::string_view> keys;
  for_each_field([&](const auto& field, std::size_t) { keys.push_back(field.key); });
  return keys;
}

template <class T>
Result<T> read_value(const Value& v) {
  if constexpr (std::is_same_v<T, bool>)
    return json::read_bool(v);
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return json::read_u64(v);
  else if constexpr (std::is_same_v<T, std::string>)
    return json::read_string(v);
  else
    return json::read_array(v, json::read_string);
}

// Reads field `index` into `out`: required fields fail when absent, optional ones keep what `out` holds.
template <class T>
Status read_field(const json::Record& r, std::size_t index, bool required, T& out) {
  const Value* v = r.get(index);
  if (!v) {
    if (required) return fail(r.missing(index));
    return {};
  }
  out = CV_TRY(read_value<T>(*v));
  return {};
}

template <class T>
const T& page_value(const T& value) {
  return value;
}
// The page's JSON would refuse text that is not UTF-8.
std::string page_value(const std::string& text) { return utf8_lossy(text); }

}  // namespace

std::string default_graphics_mode() { return "auto"; }
std::string default_route() { return "direct"; }

std::expected<std::string, std::string> default_install_dir() {
  const auto home = home_folder();
  std::string dir = (home ? *home / "Games" / "MOLTRIX" : std::filesystem::path(".") / "MOLTRIX").string();
  if (!is_valid_utf8(dir)) return std::unexpected("the home folder's name is not valid UTF-8");
  return dir;
}

bool is_known_channel(std::string_view channel) { return channel == "playtest" || channel == "stable"; }

Settings Settings::fresh() {
  Settings s;
  s.installDir = default_install_dir().value_or("");
  return s;
}

Result<Settings> settings_from_json(std::string_view text) {
  const auto doc = CV_TRY(json::parse(text));
  const auto r = CV_TRY(json::Record::open(doc, "Settings", field_keys()));
  Settings s;
  Status read;
  for_each_field([&](const auto& field, std::size_t index) {
    if (read) read = read_field(r, index, field.use & kRequired, s.*field.member);
  });
  if (!read) return fail(std::move(read.error()));
  // The channel names the install folder and goes into the build hosts' URLs: a foreign one is not followed.
  if (!is_known_channel(s.channel)) s.channel = Settings().channel;
  return s;
}

Result<std::string> settings_to_json(const Settings& s) {
  if (!is_valid_utf8(s.installDir)) return fail("path contains invalid UTF-8 characters");
  json::Ordered doc = json::Ordered::object();
  for_each_field([&](const auto& field, std::size_t) { doc[std::string(field.key)] = s.*field.member; });
  return doc.dump(2, ' ', false, nlohmann::detail::error_handler_t::replace);
}

json::Sorted settings_page_json(const Settings& s) {
  json::Sorted shown = json::Sorted::object();
  for_each_field([&](const auto& field, std::size_t) {
    if (field.use & kShown) shown[std::string(field.key)] = page_value(s.*field.member);
  });
  return shown;
}

Status write_settings_file(const std::filesystem::path& dir, const Settings& settings) {
  const auto text = CV_TRY(settings_to_json(settings));
  return write_file_atomic(dir / "settings.json", text);
}

}  // namespace cv::app
