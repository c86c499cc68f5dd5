#pragma once
// Which proxy named in the environment a request goes through. libcurl is told the choice made here and reads
// nothing of the environment itself, so the client looks up exactly the name that libcurl then connects to: the
// proxy's, or the host's where no proxy serves it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::net {

struct Proxy {
  std::string url;  // as the environment gives it
  // Where libcurl connects: the proxy's host (IPv6 in brackets) and port; none where the text is no URL (libcurl
  // then refuses it).
  std::string host;
  std::optional<std::uint16_t> port;
};

// The proxy of https requests to `host` (IPv6 in brackets): the first of https_proxy, HTTPS_PROXY, all_proxy and
// ALL_PROXY that is set, unless it is empty or no_proxy (else NO_PROXY) covers the host.
std::optional<Proxy> proxy_for(std::string_view host);

// Whether a no_proxy list (names and addresses apart by commas or blanks) covers `host`: "*" alone covers every
// host; a name covers itself and the names under it (dots at either end of it or of the host change nothing); an
// address covers itself, and with "/bits" the network of that prefix.
bool no_proxy_covers(std::string_view list, std::string_view host);

}  // namespace cv::net
