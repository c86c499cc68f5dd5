#pragma once
// Whether the account server answers and how fast: a bare TCP connection to its host and port, closed at once. The
// host's name is looked up as every request of the program looks it up: by the client's resolver, whose kept answer
// serves at once and whose running look-up is waited on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "net/client.hpp"

namespace cv::app {

// The TCP connect, once the host's addresses are known.
inline constexpr std::chrono::seconds kProbeTimeout{3};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// The host of an address and its explicit port, else its scheme's default (80 for http and ws, 443 for https and
// wss, 21 for ftp); none for an address that does not parse, has no host, or has another scheme and no port.
std::optional<ProbeTarget> probe_target(std::string_view address);

// The ping of a connection that took `elapsed`: whole milliseconds, at least 1.
std::uint32_t ping_ms(std::chrono::nanoseconds elapsed);

// Looks the address's host up with the client's resolver, then connects to its port within kProbeTimeout on the
// client's clock, trying the addresses in turn; the ping of the connection, or none. A stop ends it at once.
std::optional<std::uint32_t> probe_server(std::string_view address, const net::Client& client,
                                          std::stop_token stop = {});

}  // namespace cv::app
