#pragma once
// Host names looked up away from the transfers that need them. A look-up (getaddrinfo) cannot be stopped and lasts
// as long as the name servers make it: one that never answers must hold neither a stop, nor a time-out, nor the
// end of the process. So the client looks names up itself, on threads that nobody waits for, and hands libcurl
// the addresses; libcurl then starts no look-up of its own.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/clock.hpp"

namespace cv::net {

// The numeric addresses of a host name, in the order to try them (IPv6 ones without brackets). It may block as
// long as the name servers take.
using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's look-up (getaddrinfo).
Result<std::vector<std::string>> system_lookup(const std::string& host);

// A host of a URL that is an address already (IPv6 in brackets), which needs no look-up.
bool is_address(std::string_view host);

// Whether libcurl reaches https hosts through a proxy named in the environment; the proxy then looks the host up.
bool proxy_in_environment();

// Shared by every transfer of a client: one look-up per name at a time, run where nobody waits for it to end, and
// its answer kept for a minute.
class Resolver {
 public:
  Resolver(Lookup lookup, std::shared_ptr<const Clock> clock);

  // The addresses of `host`; a time-out error once `limit` has passed on the clock first, "cancelled" once `stop`
  // is requested first. The look-up itself goes on and serves whoever asks next.
  Result<std::vector<std::string>> addresses(const std::string& host, std::chrono::nanoseconds limit,
                                             std::stop_token stop) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::net
