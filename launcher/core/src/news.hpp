#pragma once
// The home screen's documents from the build hosts: news.json, read all or nothing, and live.json, read section by
// section and element by element; and the JSON forms in which they and the release notes reach the front end.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "manifest.hpp"

namespace cv {

// Texts come in pairs: the plain field is Russian, the one ending in "En" English.
struct NewsItem {
  std::string id;
  std::string slug;
  std::string kind;
  std::string tag;
  std::string tagEn;
  std::string date;
  std::string dateIso;
  std::string title;
  std::string titleEn;
  std::string text;
  std::string textEn;
  std::vector<std::string> body;  // one paragraph per element
  std::vector<std::string> bodyEn;
  std::string relatedVersion;
  std::string url;
  std::string image;  // relative to the build host's base address
  std::string startsIso;
  bool operator==(const NewsItem&) const = default;
};

// Every item of news.json in document order, or the reader's error: one bad item rejects the whole document.
Result<std::vector<NewsItem>> parse_news(std::string_view bytes);

// One season or one event; an empty start or end leaves that side open.
struct LiveLook {
  std::string id;
  std::uint32_t number = 0;
  std::string name;
  std::string nameEn;
  std::string text;
  std::string textEn;
  std::string startsIso;
  std::string endsIso;
  std::string theme;
  std::string bot;
  bool snow = false;
  std::string newsId;
  bool operator==(const LiveLook&) const = default;
};

struct Maintenance {
  std::string startsIso;
  std::string untilIso;
  bool operator==(const Maintenance&) const = default;
};

struct LiveInfo {
  std::vector<LiveLook> seasons;
  std::vector<LiveLook> events;
  std::optional<Maintenance> maintenance;  // absent when live.json names none or an empty one
  bool operator==(const LiveInfo&) const = default;

  // None only when the bytes are not one JSON object. Any other flaw costs only what it spoils: a bad maintenance
  // is absent, a bad look is left out, a section that is not an array is empty.
  static std::optional<LiveInfo> parse(std::string_view bytes);
};

// Front-end forms: objects with their members in byte order of the names.
json::Sorted notes_json(const Notes& notes);  // "url" only when not empty
json::Sorted live_info_json(const LiveInfo& live);
json::Sorted live_look_json(const LiveLook& look);  // all 12 members, always
json::Sorted maintenance_json(const Maintenance& maintenance);

}  // namespace cv
