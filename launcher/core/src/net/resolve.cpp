#include "net/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "detached.hpp"
#include "text.hpp"

namespace cv::net {
namespace {

// As long as libcurl keeps a name in its own cache.
constexpr std::chrono::seconds kKeepAnswer{60};

// Names under "localhost" are the machine's own, as libcurl takes them, whatever the hosts file says.
bool is_localhost(std::string_view host) {
  const std::string name = ascii_lower(host);
  return name == "localhost" || name.ends_with(".localhost");
}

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

struct Resolver::State {
  using Answer = Result<std::vector<std::string>>;
  // One look-up: no answer while it runs.
  struct Asking {
    TimePoint began;
    std::optional<Answer> answer{};
  };
  // One name: its last good answer and the look-up that runs for it.
  struct Name {
    std::optional<std::vector<std::string>> kept;
    TimePoint kept_at{};  // when it came, or when the last renewal of it that failed began
    std::shared_ptr<Asking> asking;
  };

  Lookup lookup;
  std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  std::condition_variable_any answered;
  std::map<std::string, Name> names;

  // With the mutex held.
  void end(Name& name, const std::shared_ptr<Asking>& asking, Answer answer) {
    // A failed renewal keeps the old answer, which serves until the next renewal a minute after it.
    name.kept_at = answer ? clock->now() : asking->began;
    if (answer) name.kept = *answer;
    asking->answer = std::move(answer);
    name.asking.reset();
    answered.notify_all();
  }

  // What a request finds for a name: the kept answer, the look-up that runs (or is to run), and whether the
  // request is to start that look-up: when nothing is kept, or what is kept is a minute old.
  struct Found {
    std::optional<std::vector<std::string>> kept;
    std::shared_ptr<Asking> asking;
    bool start = false;
  };

  Found find(const std::string& host) {
    std::lock_guard lock(mutex);
    Name& name = names[host];
    Found found{name.kept, name.asking};
    if (!name.asking && (!name.kept || clock->now() - name.kept_at >= kKeepAnswer)) {
      name.asking = found.asking = std::make_shared<Asking>(clock->now());
      found.start = true;
    }
    return found;
  }

  static void start(const std::shared_ptr<State>& state, const std::string& host,
                    const std::shared_ptr<Asking>& asking) {
    // The job holds the state: the clients may be gone by the time the name servers answer.
    const bool started = run_detached([state, asking, host] {
      auto answer = state->lookup(host);
      std::lock_guard lock(state->mutex);
      state->end(state->names[host], asking, std::move(answer));
    });
    if (started) return;
    std::lock_guard lock(state->mutex);
    state->end(state->names[host], asking, fail(Error("cannot start a name look-up", ErrorKind::connect)));
  }
};

Resolver::Resolver(Lookup lookup, std::shared_ptr<const Clock> clock)
    : state_(std::make_shared<State>(std::move(lookup), std::move(clock))) {}

// Never destroyed: its look-ups may still run while the process ends.
Resolver Resolver::shared() {
  static const auto& resolver = *new const Resolver(system_lookup, real_clock());
  return resolver;
}

Result<std::vector<std::string>> Resolver::addresses(const std::string& host, std::stop_token stop) const {
  if (is_localhost(host)) return std::vector<std::string>{"::1", "127.0.0.1"};
  if (is_address(host) || is_address("[" + host + "]")) return std::vector<std::string>{host};
  const Clock& clock = *state_->clock;
  const auto deadline = clock.now() + kLookupLimit;
  auto found = state_->find(host);
  if (found.start) State::start(state_, host, found.asking);
  if (found.kept) return std::move(*found.kept);
  const auto& asking = found.asking;
  std::unique_lock lock(state_->mutex);
  while (!asking->answer) {
    if (stop.stop_requested()) return fail(Error::with_code("cancelled"));
    const auto now = clock.now();
    if (now >= deadline)
      return fail(Error::with_code(std::string(kResolving),
                                   fmt::format("Resolving {} timed out after {} s", host, kLookupLimit.count()),
                                   ErrorKind::timeout));
    state_->answered.wait_for(lock, stop, clock.real(deadline - now), [&] { return asking->answer.has_value(); });
  }
  return *asking->answer;
}

}  // namespace cv::net
