#include "tasks/server_probe.hpp"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "detached.hpp"
#include "url.hpp"

namespace cv::app {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

bool connect_one(const addrinfo& address, Clock::time_point deadline) {
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd watch{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    connected = ::poll(&watch, 1, remaining_ms(deadline)) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

// Resolves and connects, trying the addresses in turn; when it connected, the time that took.
std::optional<Clock::duration> connect_within(const ProbeTarget& target, Clock::time_point deadline) {
  const auto started = Clock::now();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(target.host.c_str(), std::to_string(target.port).c_str(), &hints, &found) != 0) return std::nullopt;
  std::optional<Clock::duration> elapsed;
  for (const addrinfo* a = found; a && !elapsed && Clock::now() < deadline; a = a->ai_next)
    if (connect_one(*a, deadline)) elapsed = Clock::now() - started;
  ::freeaddrinfo(found);
  return elapsed;
}

// What the probe's own thread hands back; the caller may have stopped waiting by then.
struct Outcome {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<std::optional<Clock::duration>> elapsed;
};

}  // namespace

std::optional<ProbeTarget> probe_target(std::string_view address) {
  const auto url = Url::parse(address);
  if (!url) return std::nullopt;
  std::string host = url->host();
  if (host.empty()) return std::nullopt;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const auto port = url->port();
  if (!port) return std::nullopt;
  return ProbeTarget{std::move(host), *port};
}

std::uint32_t ping_ms(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return static_cast<std::uint32_t>(std::clamp<long long>(ms, 1, UINT32_MAX));
}

std::optional<std::uint32_t> probe_server(std::string_view address, std::stop_token stop) {
  const auto target = probe_target(address);
  if (!target) return std::nullopt;
  const auto deadline = Clock::now() + kProbeTimeout;
  auto outcome = std::make_shared<Outcome>();
  // Name resolution has no time limit of its own, so it runs where the caller need not wait for it.
  const bool started = run_detached([outcome, target = *target, deadline] {
    auto elapsed = connect_within(target, deadline);
    std::lock_guard lock(outcome->mutex);
    outcome->elapsed = elapsed;
    outcome->done.notify_all();
  });
  if (!started) return std::nullopt;
  std::unique_lock lock(outcome->mutex);
  outcome->done.wait_until(lock, stop, deadline, [&] { return outcome->elapsed.has_value(); });
  if (!outcome->elapsed || !*outcome->elapsed) return std::nullopt;
  return ping_ms(**outcome->elapsed);
}

}  // namespace cv::app
