/*
 * Picks the proxy for a host from the environment and checks the host against the exception list.
 * The variables are read anew on each call, and nothing is cached. A host that parses as an
 * address is compared with the list bit by bit, any other as a name by its suffix, so an address
 * never matches a name entry.
 */
#include "net/proxy.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "text.hpp"
#include "url.hpp"

namespace cv::net {
namespace {

// What libcurl takes for a proxy text without a scheme or a port.
constexpr std::string_view kDefaultScheme = "http://";
constexpr std::uint16_t kDefaultPort = 1080;
constexpr std::uint16_t kDefaultHttpsPort = 443;

// The first of the variables that is set, even to nothing.
std::optional<std::string> first_set(std::initializer_list<const char*> names) {
  // A variable set to nothing still ends the search: an empty https_proxy hides a filled
  // ALL_PROXY, and proxy_for then goes without a proxy.
  for (const char* name : names)
    if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

// Entries of a no_proxy list stand apart by commas or blanks.
bool separates_entries(char c) { return c == ',' || c == ' ' || c == '\t'; }

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6; none for anything else.
std::optional<std::string> address_bytes(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), bytes.data()) == 1) return std::string(bytes.begin(), bytes.begin() + 4);
  if (::inet_pton(AF_INET6, copy.c_str(), bytes.data()) == 1) return std::string(bytes.begin(), bytes.end());
  return std::nullopt;
}

// Whether `entry` ("address" or "address/bits") holds the address `host` (bytes of address_bytes).
bool network_holds(std::string_view entry, const std::string& host) {
  const auto slash = entry.find('/');
  const auto network = address_bytes(entry.substr(0, slash));
  // Sizes differ between IPv4 and IPv6, so the families never match and the loop below stays
  // within both strings.
  if (!network || network->size() != host.size()) return false;
  std::size_t bits = host.size() * 8;
  if (slash != std::string_view::npos) {
    const std::string_view text = entry.substr(slash + 1);
    if (std::from_chars(text.data(), text.data() + text.size(), bits).ptr != text.data() + text.size() ||
        bits > host.size() * 8)
      return false;
    if (bits == 0) bits = host.size() * 8;  // libcurl reads "/0" as the one address
  }
  for (std::size_t bit = 0; bit < bits; ++bit) {
    const int mask = 0x80 >> (bit % 8);
    if (((*network)[bit / 8] & mask) != (host[bit / 8] & mask)) return false;
  }
  return true;
}

bool name_covers(std::string_view entry, std::string_view name) {
  if (entry.ends_with('.')) entry.remove_suffix(1);
  if (entry.starts_with('.')) entry.remove_prefix(1);
  if (entry.size() > name.size()) return false;
  const std::string_view tail = name.substr(name.size() - entry.size());
  if (ascii_lower(tail) != ascii_lower(entry)) return false;
  return entry.size() == name.size() || name[name.size() - entry.size() - 1] == '.';
}

}  // namespace

bool no_proxy_covers(std::string_view list, std::string_view host) {
  // Only a list that is nothing but the star; inside a longer list it is compared like a name.
  if (list == "*") return true;
  // inet_pton takes no brackets, so an IPv6 host would otherwise be treated as a name.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const auto address = address_bytes(host);
  if (!address && host.ends_with('.')) host.remove_suffix(1);
  std::size_t at = 0;
  while (at < list.size()) {
    if (separates_entries(list[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < list.size() && !separates_entries(list[end])) ++end;
    const std::string_view entry = list.substr(at, end - at);
    if (address ? network_holds(entry, *address) : name_covers(entry, host)) return true;
    at = end;
  }
  return false;
}

std::optional<Proxy> proxy_for(std::string_view host) {
  auto url = first_set({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!url || url->empty()) return std::nullopt;
  if (const auto except = first_set({"no_proxy", "NO_PROXY"}); except && no_proxy_covers(*except, host))
    return std::nullopt;
  Proxy proxy{.url = *url, .host = {}, .port = std::nullopt};
  // The scheme is added for parsing only; proxy.url keeps the text as given.
  const auto parsed = Url::parse(url->find("://") == std::string::npos ? std::string(kDefaultScheme) + *url : *url);
  if (!parsed) return proxy;
  proxy.host = parsed->host();
  proxy.port = parsed->explicit_port();
  if (!proxy.port) proxy.port = ascii_lower(parsed->scheme()) == "https" ? kDefaultHttpsPort : kDefaultPort;
  return proxy;
}

}  // namespace cv::net
