/*
 * Times a TCP connection to the server named by an address. The host and port are cut from the
 * address, the host is resolved by the client's resolver, and the results are tried one after
 * another under a single deadline. Connecting is non-blocking, and a stop callback writes to an
 * eventfd that is polled next to the socket, so a stop wakes a sleeping wait.
 */
#include "tasks/server_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "fs.hpp"
#include "url.hpp"

namespace cv::app {
namespace {

using std::chrono::milliseconds;

// Becomes readable once the stop is requested, so a wait on a socket can watch it too.
class StopSignal {
 public:
  explicit StopSignal(std::stop_token stop)
      : fd_(::eventfd(0, EFD_CLOEXEC)), on_stop_(std::move(stop), Wake{fd_.get()}) {}
  int fd() const { return fd_.get(); }

 private:
  struct Wake {
    int fd;
    void operator()() const {
      // An eventfd takes writes of exactly eight bytes, hence the fixed-width integer.
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  // The descriptor must stay declared before the callback. The callback can run inside the
  // constructor when the stop was already requested, and it is unregistered first on destruction,
  // so it does not write to a closed descriptor.
  Fd fd_;
  std::stop_callback<Wake> on_stop_;
};

// One numeric address and port as the socket calls take them; no look-up.
struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};
std::optional<Endpoint> endpoint(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric-only flags keep getaddrinfo from a name look-up, which would block without watching
  // the stop.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return std::nullopt;
  Endpoint out;
  out.length = found->ai_addrlen;
  std::copy_n(reinterpret_cast<const char*>(found->ai_addr), found->ai_addrlen, reinterpret_cast<char*>(&out.address));
  ::freeaddrinfo(found);
  return out;
}

// Whether a TCP connection to `to` opens before `deadline` on the clock, unless stopped first.
bool connect_one(const Endpoint& to, net::TimePoint deadline, const net::Clock& clock, const StopSignal& stop) {
  const Fd fd(::socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to.address), to.length) == 0) return true;
  // EINPROGRESS is the normal answer of a non-blocking connect; other errors mean this address has
  // failed.
  if (errno != EINPROGRESS) return false;
  for (net::TimePoint now = clock.now(); now < deadline; now = clock.now()) {
    // Rounded up so that the last fraction counts: 0.4 ms left waits 1 ms instead of polling with
    // zero in a busy loop. The upper bound of 1000 ms makes the loop read the clock again at least
    // about once a second, which matters when that clock does not follow real time.
    const auto wait = std::chrono::ceil<milliseconds>(clock.real(deadline - now));
    pollfd watch[2] = {{fd.get(), POLLOUT, 0}, {stop.fd(), POLLIN, 0}};
    if (::poll(watch, 2, static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 1, 1000))) < 0 && errno != EINTR)
      return false;
    // Looked at before the socket, so a stop wins when both are ready.
    if (watch[1].revents) return false;
    if (!watch[0].revents) continue;
    // A socket also turns writable when its connection fails; SO_ERROR tells the two apart.
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return false;
}

}  // namespace

std::optional<ProbeTarget> probe_target(std::string_view address) {
  const auto url = Url::parse(address);
  if (!url) return std::nullopt;
  std::string host = url->host();
  if (host.empty()) return std::nullopt;
  // An IPv6 host loses its brackets, "[::1]" becoming "::1", since getaddrinfo takes the bare
  // form.
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = url->port();
  if (!port) return std::nullopt;
  return ProbeTarget{std::move(host), *port};
}

std::uint32_t ping_ms(std::chrono::nanoseconds elapsed) {
  // Cut, not rounded: 12.9 ms gives 12, and 0.4 ms gives 0, which the clamp lifts to 1.
  const auto ms = std::chrono::duration_cast<milliseconds>(elapsed).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 1, UINT32_MAX));
}

std::optional<std::uint32_t> probe_server(std::string_view address, const net::Client& client, std::stop_token stop) {
  const auto target = probe_target(address);
  if (!target) return std::nullopt;
  const net::ClientSettings& settings = client.settings();
  const auto addresses = settings.resolver.addresses(target->host, stop);
  if (!addresses) return std::nullopt;
  const StopSignal stopped(stop);
  const net::Clock& clock = *settings.clock;
  // Read after the look-up, so resolving the name costs neither ping nor deadline. Failed tries do
  // count: a refusal after 40 ms and a connection 10 ms later give 50.
  const auto started = clock.now();
  const auto deadline = started + kProbeTimeout;
  for (const std::string& one : *addresses) {
    if (stop.stop_requested() || clock.now() >= deadline) break;
    const auto to = endpoint(one, target->port);
    if (to && connect_one(*to, deadline, clock, stopped)) return ping_ms(clock.now() - started);
  }
  return std::nullopt;
}

}  // namespace cv::app
