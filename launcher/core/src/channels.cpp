#include "channels.hpp"

#include "json.hpp"

namespace cv {
namespace {

using json::Value;

[[nodiscard]] Result<ChannelEntry> read_entry(const Value& v) {
  auto r = json::Record::open(v, "ChannelEntry", {"version", "size", "created", "manifest_sha256"});
  if (!r) return fail(r.error());
  ChannelEntry e;
  auto version = r->required(0, json::read_string);
  if (!version) return fail(version.error());
  auto size = r->required(1, json::read_u64);
  if (!size) return fail(size.error());
  auto created = r->required(2, json::read_string);
  if (!created) return fail(created.error());
  auto sha = r->required(3, json::read_string);
  if (!sha) return fail(sha.error());
  return ChannelEntry{std::move(*version), *size, std::move(*created), std::move(*sha)};
}

// A JSON object read as a key-ordered map; a repeated key keeps its last value.
template <class Reader>
auto read_map(const Value& v, Reader read)
    -> Result<std::map<std::string, typename decltype(read(std::declval<const Value&>()))::value_type>> {
  const json::Object* object = v.object();
  if (!object) return fail(json::invalid_type(v, "a map"));
  std::map<std::string, typename decltype(read(v))::value_type> out;
  for (const auto& [key, member] : *object) {
    auto value = read(member);
    if (!value) return fail(value.error());
    out.insert_or_assign(key, std::move(*value));
  }
  return out;
}

[[nodiscard]] Result<ChannelIndex> read_index(const Value& v) {
  auto r = json::Record::open(v, "ChannelIndex", {"channels"});
  if (!r) return fail(r.error());
  auto channels = r->required(
      0, [](const Value& c) { return read_map(c, [](const Value& p) { return read_map(p, read_entry); }); });
  if (!channels) return fail(channels.error());
  return ChannelIndex{std::move(*channels)};
}

}  // namespace

Result<ChannelIndex> ChannelIndex::parse(std::string_view bytes) {
  auto doc = json::parse(bytes);
  auto index = doc ? read_index(*doc) : Result<ChannelIndex>(std::unexpected(std::move(doc.error())));
  return with_context(std::move(index), "parse channels.json");
}

std::string ChannelIndex::newest_created() const {
  std::string newest;
  for (const auto& [channel, platforms] : channels)
    for (const auto& [platform, entry] : platforms) newest = std::max(newest, entry.created);
  return newest;
}

const ChannelEntry* ChannelIndex::entry(std::string_view channel, std::string_view platform) const {
  const auto c = channels.find(std::string(channel));
  if (c == channels.end()) return nullptr;
  const auto p = c->second.find(std::string(platform));
  return p == c->second.end() ? nullptr : &p->second;
}

}  // namespace cv
