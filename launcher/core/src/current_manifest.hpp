#pragma once
// The current manifest of a channel: fetched from the build hosts, the race's winner first, and checked against
// what the channel index announced for it.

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
#include "net/fetch.hpp"
#include "net/host_health.hpp"

namespace cv {

// "{host}/{channel}/{platform}/current.json", the channel and the platform each one path segment.
std::string current_manifest_url(std::string_view host, std::string_view channel);

// A manifest fetched for `channel` is taken only when its bytes have the digest channels.json announced (when
// it announced one), it is this product's, and it is for this channel and platform.
Result<Manifest> verify_fetched_manifest(const std::optional<std::string>& expected_sha256, std::string_view channel,
                                         std::string_view bytes);

// The hosts not cooling down, then those cooling down, each in input order.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_cooldown(
    std::vector<std::size_t> indices, const std::vector<std::string>& hosts, net::HostHealth& health);

// The channel's current manifest for this platform: from the race's winner on, hosts cooling down last (with one
// attempt each when there is another host), the Zstandard form before the plain one on each host; a host that
// cannot be reached for the former is not asked for the latter. Failures are logged and unreachable hosts cooled
// down; the error is the last host's. A stopped fetch ends at once with "cancelled", nothing logged. `hosts` are
// as configured, so the log names them as the user wrote them.
Result<Manifest> fetch_current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                        std::size_t winner, std::string_view channel, const ChannelEntry& entry,
                                        net::HostHealth& health, const net::FetchOptions& options = {});

}  // namespace cv
