#include "net/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include "detached.hpp"

namespace cv::net {
namespace {

// As long as libcurl keeps a name in its own cache.
constexpr std::chrono::seconds kKeepAnswer{60};

std::string numeric(const sockaddr* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = address->sa_family == AF_INET6
                        ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr)
                        : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
  return ::inet_ntop(address->sa_family, raw, text, sizeof text) ? text : "";
}

}  // namespace

Result<std::vector<std::string>> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
    return fail(Error(fmt::format("Could not resolve host: {}", host), ErrorKind::connect));
  std::vector<std::string> addresses;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    std::string text = numeric(a->ai_addr);
    if (!text.empty() && std::ranges::find(addresses, text) == addresses.end()) addresses.push_back(std::move(text));
  }
  ::freeaddrinfo(found);
  if (addresses.empty()) return fail(Error(fmt::format("Could not resolve host: {}", host), ErrorKind::connect));
  return addresses;
}

bool is_address(std::string_view host) {
  in6_addr scratch{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return ::inet_pton(AF_INET6, std::string(host.substr(1, host.size() - 2)).c_str(), &scratch) == 1;
  return ::inet_pton(AF_INET, std::string(host).c_str(), &scratch) == 1;
}

bool proxy_in_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    if (const char* value = std::getenv(name); value && *value) return true;
  return false;
}

struct Resolver::State {
  // One name's look-up: no answer while it runs.
  struct Entry {
    std::optional<Result<std::vector<std::string>>> answer;
    TimePoint answered_at{};
  };

  Lookup lookup;
  std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  std::condition_variable_any answered;
  std::map<std::string, std::shared_ptr<Entry>> entries;

  bool usable(const Entry& entry) const {
    return !entry.answer || (*entry.answer && clock->now() - entry.answered_at < kKeepAnswer);
  }

  static void answer(const std::shared_ptr<State>& state, const std::shared_ptr<Entry>& entry,
                     Result<std::vector<std::string>> addresses) {
    std::lock_guard lock(state->mutex);
    entry->answer = std::move(addresses);
    entry->answered_at = state->clock->now();
    state->answered.notify_all();
  }

  // The running or kept look-up of `host`, else a new one.
  static std::shared_ptr<Entry> entry_for(const std::shared_ptr<State>& state, const std::string& host) {
    std::shared_ptr<Entry> entry;
    {
      std::lock_guard lock(state->mutex);
      auto& slot = state->entries[host];
      if (slot && state->usable(*slot)) return slot;
      slot = entry = std::make_shared<Entry>();
    }
    // The job holds the state: the client may be gone by the time the name servers answer.
    const bool started = run_detached([state, entry, host] { answer(state, entry, state->lookup(host)); });
    if (!started) answer(state, entry, fail(Error("cannot start a name look-up", ErrorKind::connect)));
    return entry;
  }
};

Resolver::Resolver(Lookup lookup, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(lookup), std::move(clock))) {}

Result<std::vector<std::string>> Resolver::addresses(const std::string& host, std::chrono::nanoseconds limit,
                                                     std::stop_token stop) const {
  const Clock& clock = *state_->clock;
  const auto deadline = clock.now() + limit;
  const auto entry = State::entry_for(state_, host);
  std::unique_lock lock(state_->mutex);
  while (!entry->answer) {
    if (stop.stop_requested()) return fail(Error::with_code("cancelled"));
    const auto now = clock.now();
    if (now >= deadline)
      return fail(Error(fmt::format("Resolving timed out after {} milliseconds",
                                    std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()),
                        ErrorKind::timeout));
    state_->answered.wait_for(lock, stop, clock.real(deadline - now), [&] { return entry->answer.has_value(); });
  }
  return *entry->answer;
}

}  // namespace cv::net
