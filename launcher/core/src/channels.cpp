/*
 * Turns the JSON text of a channel index into nested maps and looks builds up in them. Reading
 * goes from the outer record through one map per level down to the single entry, and the first
 * reader that fails ends the whole parse, so a partly filled index never comes out.
 */
#include "channels.hpp"

#include "json.hpp"

namespace cv {
namespace {

using json::Value;

Result<ChannelEntry> read_entry(const Value& v) {
  // The number given to `required` is a position in this name list, so the two must be changed
  // together.
  const auto r = CV_TRY(json::Record::open(v, "ChannelEntry", {"version", "size", "created", "manifest_sha256"}));
  auto version = CV_TRY(r.required(0, json::read_string));
  const auto size = CV_TRY(r.required(1, json::read_u64));
  auto created = CV_TRY(r.required(2, json::read_string));
  auto sha = CV_TRY(r.required(3, json::read_string));
  return ChannelEntry{std::move(version), size, std::move(created), std::move(sha)};
}

// A JSON object read as a key-ordered map; a repeated key keeps its last value.
template <class Reader>
auto read_map(const Value& v, Reader read)
    -> Result<std::map<std::string, typename decltype(read(std::declval<const Value&>()))::value_type>> {
  const json::Object* object = v.object();
  if (!object) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, typename decltype(read(v))::value_type> out;
  for (const auto& [key, member] : *object) out.insert_or_assign(key, CV_TRY(read(member)));
  return out;
}

Result<ChannelIndex> read_index(const Value& v) {
  const auto r = CV_TRY(json::Record::open(v, "ChannelIndex", {"channels"}));
  auto channels = CV_TRY(r.required(
      0, [](const Value& c) { return read_map(c, [](const Value& p) { return read_map(p, read_entry); }); }));
  return ChannelIndex{std::move(channels)};
}

}  // namespace

Result<ChannelIndex> ChannelIndex::parse(std::string_view bytes) {
  auto doc = json::parse(bytes);
  auto index = doc ? read_index(*doc) : Result<ChannelIndex>(std::unexpected(std::move(doc.error())));
  return with_context(std::move(index), "parse channels.json");
}

std::string ChannelIndex::newest_created() const {
  std::string newest;
  // The comparison is bytewise: "2024-10-01" beats "2024-09-30", but an unpadded "9" would beat
  // "10".
  for (const auto& [channel, platforms] : channels)
    for (const auto& [platform, entry] : platforms) newest = std::max(newest, entry.created);
  return newest;
}

// Null when the channel or the platform is absent. The pointer leads into the map itself, so it
// must not outlive the index or the entry's removal.
const ChannelEntry* ChannelIndex::entry(std::string_view channel, std::string_view platform) const {
  const auto c = channels.find(std::string(channel));
  if (c == channels.end()) return nullptr;
  const auto p = c->second.find(std::string(platform));
  return p == c->second.end() ? nullptr : &p->second;
}

}  // namespace cv
