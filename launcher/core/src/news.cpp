/*
 * Turns the bytes of two JSON documents into structs, and those structs into JSON for the front
 * end. Both readers end in read_optional_fields, which pairs a list of member names with a tuple
 * of references and fills the fields through the read_field overloads. They differ in strictness:
 * parse_news passes the first error up, while LiveInfo::parse drops the part that failed and keeps
 * the rest. Only the live side goes through last_key_wins and member, which settle repeated keys
 * before a record is opened.
 */
#include "news.hpp"

#include <tuple>
#include <unordered_map>

namespace cv {
namespace {

// In a news item or a look, a member given as null reads as if it were left out.
Status read_field(const json::Record& record, std::size_t index, std::string& out) {
  // An absent or null member returns success without touching `out`, which keeps the default of
  // its struct; a value of the wrong type is an error. The overloads below follow the same rule.
  const json::Value* value = record.get(index);
  if (!value || value->is_null()) return {};
  out = CV_TRY(json::read_string(*value));
  return {};
}

Status read_field(const json::Record& record, std::size_t index, std::vector<std::string>& out) {
  const json::Value* value = record.get(index);
  if (!value || value->is_null()) return {};
  out = CV_TRY(json::read_array(*value, json::read_string));
  return {};
}

Status read_field(const json::Record& record, std::size_t index, std::uint32_t& out) {
  const json::Value* value = record.get(index);
  if (!value || value->is_null()) return {};
  out = CV_TRY(json::read_u32(*value));
  return {};
}

Status read_field(const json::Record& record, std::size_t index, bool& out) {
  const json::Value* value = record.get(index);
  if (!value || value->is_null()) return {};
  out = CV_TRY(json::read_bool(*value));
  return {};
}

// Reads a record whose fields are all optional: `fields(record)` ties its members in the order of `names`.
template <class T, class Fields>
Result<T> read_optional_fields(const json::Value& value, std::string_view name, std::vector<std::string_view> names,
                               Fields fields) {
  // The position in `names` is the only link between a JSON member and a field. Two string fields
  // swapped in one of the lists would still compile and silently trade their values.
  const auto record = CV_TRY(json::Record::open(value, name, std::move(names)));
  T out;
  Status status;
  std::size_t index = 0;
  // The fold stops at the first field that fails, which leaves that field's error in `status`;
  // `index` moves on by one for each field tried.
  std::apply([&](auto&... field) { (... && (status = read_field(record, index++, field)).has_value()); }, fields(out));
  if (!status) return fail(std::move(status.error()));
  return out;
}

Result<NewsItem> read_news_item(const json::Value& value) {
  return read_optional_fields<NewsItem>(
      value, "NewsItem",
      {"id", "slug", "kind", "tag", "tagEn", "date", "dateIso", "title", "titleEn", "text", "textEn", "body", "bodyEn",
       "relatedVersion", "url", "image", "startsIso"},
      [](NewsItem& n) {
        // std::tie makes a tuple of references, so what read_field stores lands directly in the
        // item.
        return std::tie(n.id, n.slug, n.kind, n.tag, n.tagEn, n.date, n.dateIso, n.title, n.titleEn, n.text, n.textEn,
                        n.body, n.bodyEn, n.relatedVersion, n.url, n.image, n.startsIso);
      });
}

// live.json is taken as one JSON value first, where a repeated key is no error and the last one counts.
json::Value last_key_wins(const json::Value& value) {
  // Only the members of this one object are merged; objects nested in it are copied as they are. A
  // value that is no object comes back unchanged, for the record reader to judge.
  const json::Object* members = value.object();
  if (!members) return value;
  json::Object kept;
  // The keys are views into the members of `value`, not into `kept`, whose strings may move as it
  // grows.
  std::unordered_map<std::string_view, std::size_t> position;
  for (const auto& member : *members) {
    // A repeated key keeps its first place but takes the later value: {"a":1,"b":2,"a":3} becomes
    // {"a":3,"b":2}.
    if (const auto [at, fresh] = position.try_emplace(member.first, kept.size()); !fresh)
      kept[at->second].second = member.second;
    else
      kept.push_back(member);
  }
  return json::Value{std::move(kept)};
}

// Runs through to the end instead of stopping at the first match, so the last of several equal
// keys counts here as well. The pointer leads into `object` and is valid only as long as that is.
const json::Value* member(const json::Object& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const auto& [name, value] : object)
    if (name == key) found = &value;
  return found;
}

Result<LiveLook> read_live_look(const json::Value& value) {
  return read_optional_fields<LiveLook>(
      last_key_wins(value), "LiveLook",
      {"id", "number", "name", "nameEn", "text", "textEn", "startsIso", "endsIso", "theme", "bot", "snow", "newsId"},
      [](LiveLook& l) {
        return std::tie(l.id, l.number, l.name, l.nameEn, l.text, l.textEn, l.startsIso, l.endsIso, l.theme, l.bot,
                        l.snow, l.newsId);
      });
}

Result<Maintenance> read_maintenance(const json::Value& value) {
  return read_optional_fields<Maintenance>(last_key_wins(value), "Maintenance", {"startsIso", "untilIso"},
                                           [](Maintenance& m) { return std::tie(m.startsIso, m.untilIso); });
}

// The looks of a section that read; the others are left out. A section that is not an array is empty.
std::vector<LiveLook> read_looks(const json::Value* section) {
  // An element that fails to read is skipped without a trace: of three looks with a bad second
  // one, the first and third remain, in their order.
  std::vector<LiveLook> looks;
  const json::Array* items = section ? section->array() : nullptr;
  if (!items) return looks;
  for (const json::Value& item : *items)
    if (auto look = read_live_look(item)) looks.push_back(std::move(*look));
  return looks;
}

}  // namespace

Result<std::vector<NewsItem>> parse_news(std::string_view bytes) {
  json::Collected<NewsItem> items;
  // The stream and the later take get the same item reader, so both apply the same rules to an
  // item.
  const json::Stream streams[] = {items.stream({}, read_news_item)};
  const auto value = CV_TRY(json::parse(bytes, streams));
  return items.take(value, read_news_item);
}

std::optional<LiveInfo> LiveInfo::parse(std::string_view bytes) {
  // `value` owns the tree that `root` and the section pointers lead into, so it has to live until
  // the last section is read.
  auto value = json::parse(bytes);
  if (!value) return std::nullopt;
  const json::Object* root = value->object();
  if (!root) return std::nullopt;
  LiveInfo live;
  if (const json::Value* section = member(*root, "maintenance")) {
    auto maintenance = read_maintenance(*section);
    // One bound is enough to count as maintenance; with both empty the section is treated as if it
    // were absent. A section that fails to read is passed over here, and the seasons and events
    // are still read.
    if (maintenance && !(maintenance->startsIso.empty() && maintenance->untilIso.empty()))
      live.maintenance = std::move(*maintenance);
  }
  live.seasons = read_looks(member(*root, "seasons"));
  live.events = read_looks(member(*root, "events"));
  return live;
}

json::Sorted notes_json(const Notes& notes) {
  json::Sorted out = {{"version", notes.version}, {"items", notes.items}};
  if (!notes.url.empty()) out["url"] = notes.url;
  return out;
}

json::Sorted live_look_json(const LiveLook& look) {
  return {{"id", look.id},       {"number", look.number}, {"name", look.name},           {"nameEn", look.nameEn},
          {"text", look.text},   {"textEn", look.textEn}, {"startsIso", look.startsIso}, {"endsIso", look.endsIso},
          {"theme", look.theme}, {"bot", look.bot},       {"snow", look.snow},           {"newsId", look.newsId}};
}

json::Sorted maintenance_json(const Maintenance& maintenance) {
  return {{"startsIso", maintenance.startsIso}, {"untilIso", maintenance.untilIso}};
}

json::Sorted live_info_json(const LiveInfo& live) {
  auto looks = [](const std::vector<LiveLook>& list) {
    // Starting from an explicit array makes an empty list come out as [] and not as null.
    json::Sorted out = json::Sorted::array();
    for (const auto& look : list) out.push_back(live_look_json(look));
    return out;
  };
  // All three members are present in every result; no maintenance is written as null, not left
  // out.
  return {{"seasons", looks(live.seasons)},
          {"events", looks(live.events)},
          {"maintenance", live.maintenance ? maintenance_json(*live.maintenance) : json::Sorted(nullptr)}};
}

}  // namespace cv
