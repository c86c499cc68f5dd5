#pragma once
// Which builds exist: channels.json asked of every candidate build host at once, the freshest index kept, and
// the current manifest of a channel fetched and checked against that index.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels.hpp"
#include "error.hpp"
#include "manifest.hpp"
#include "net/client.hpp"
#include "net/host_health.hpp"

namespace cv {

// Once a host has answered, the others get this much longer.
inline constexpr std::chrono::milliseconds kRaceGrace{900};

// The winning host's index and its channel index: the newest `created`, the lower host index on a tie; nothing
// when no candidate gave a usable document. Failed hosts are logged and cooled down when unreachable. Probes
// still running at the end finish in the background and update `health`, which must outlive them (the
// process-wide table does).
std::optional<std::pair<std::size_t, ChannelIndex>> race_channels_once(const net::Client& client,
                                                                       const std::vector<std::string>& hosts,
                                                                       const std::vector<std::size_t>& candidates,
                                                                       net::HostHealth& health);

// The manifest document checked against the channel index's hash (when one is expected), the product, the
// channel and this platform.
Result<Manifest> verify_fetched_manifest(const std::optional<std::string>& expected_sha256, std::string_view channel,
                                         std::string_view bytes);

// The hosts not cooling down, then those that are, each in the given order.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_cooldown(
    std::vector<std::size_t> indices, const std::vector<std::string>& hosts, net::HostHealth& health);

// The channel's current manifest for this platform: from the race's winner on, healthy hosts first, the
// Zstandard form before the plain one on each host.
Result<Manifest> fetch_current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                        std::size_t winner, std::string_view channel, const ChannelEntry& entry,
                                        net::HostHealth& health);

}  // namespace cv
