#pragma once
// channels.json, the channel index each build host publishes: channel -> platform -> current build.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "error.hpp"

namespace cv {

struct ChannelEntry {
  std::string version;
  std::uint64_t size{};
  std::string created;  // compared as text, so hosts write it sortable
  std::string manifest_sha256;
  bool operator==(const ChannelEntry&) const = default;
};

struct ChannelIndex {
  std::map<std::string, std::map<std::string, ChannelEntry>> channels;
  bool operator==(const ChannelIndex&) const = default;

  // Errors as "parse channels.json: {reader's message}".
  static Result<ChannelIndex> parse(std::string_view bytes);
  // The greatest `created` over every entry, or the empty text; the freshest index wins a race.
  std::string newest_created() const;
  const ChannelEntry* entry(std::string_view channel, std::string_view platform) const;
};

}  // namespace cv
