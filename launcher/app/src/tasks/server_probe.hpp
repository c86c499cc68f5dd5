#pragma once
// Whether the account server answers and how fast: a bare TCP connection to its host and port, closed at once.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace cv::app {

// Name resolution and TCP connect together.
inline constexpr std::chrono::seconds kProbeTimeout{3};

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ProbeTarget&) const = default;
};

// The host of an address and its explicit port, else its scheme's default (80 for http and ws, 443 for https and
// wss, 21 for ftp); none for an address that does not parse, has no host, or has another scheme and no port.
std::optional<ProbeTarget> probe_target(std::string_view address);

// The ping of a probe that took `elapsed`: whole milliseconds, at least 1.
std::uint32_t ping_ms(std::chrono::nanoseconds elapsed);

// Connects to the address's host and port within kProbeTimeout; the ping, or none.
std::optional<std::uint32_t> probe_server(std::string_view address, std::stop_token stop = {});

}  // namespace cv::app
