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

// The code of a wait for a look-up that outlasted kLookupLimit: the look-up may still end and serve the next
// request for the name; nothing is known against the host.
inline constexpr std::string_view kResolving = "resolving";

// How long a request waits on a running look-up of its host's name before it fails. Only a resolver that hangs
// reaches it: the system's with its default settings (5 s a try, two tries, the second twice as long, over up to
// three name servers) gives up within 25 s.
inline constexpr std::chrono::seconds kLookupLimit{30};

// The code of a request that failed at the proxy named in the environment (its name, its port): nothing is known
// against the host.
inline constexpr std::string_view kProxyUnreachable = "proxy";

// The numeric addresses of a host name, in the order to try them (IPv6 ones without brackets). It may block as
// long as the name servers take.
using Lookup = std::function<Result<std::vector<std::string>>(const std::string& host)>;

// The system's look-up (getaddrinfo).
Result<std::vector<std::string>> system_lookup(const std::string& host);

// A host of a URL that is an address already (IPv6 in brackets), which needs no look-up.
bool is_address(std::string_view host);

// Shared by every transfer of the clients that hold it: one look-up per name at a time, run where nobody waits for
// it to end. A good answer is kept; a minute on, the next request renews it in the background and meanwhile goes
// on with the kept one, which also stays when the renewal fails. A copy shares the look-ups and answers.
class Resolver {
 public:
  Resolver(Lookup lookup, std::shared_ptr<const Clock> clock);

  // The system's look-ups on the real clock, one set for the whole process.
  static Resolver shared();

  // The addresses of `host` (an address itself, IPv6 without brackets; for "localhost" and names under it, ::1
  // and 127.0.0.1 without a look-up). When no answer is kept, it waits on the look-up: a time-out error with the
  // code kResolving once kLookupLimit has passed on the clock first, "cancelled" once `stop` is requested first.
  // The look-up itself goes on and serves whoever asks next.
  Result<std::vector<std::string>> addresses(const std::string& host, std::stop_token stop) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace cv::net
