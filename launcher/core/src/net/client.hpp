#pragma once
// The two HTTP clients every request of the launcher goes through: the general client (documents, the account
// API, everything else) and the download client (many parallel chunk requests, one HTTP/1.1 connection each).
//
// A `Client` is a cheap handle to one shared pool of connections and may be copied and used from any number of
// threads at once. A request is pulled by the calling thread through its `Transfer`. The whole-request limit and
// the low-speed floor count only the time spent inside the client's own waits, so time a caller spends between
// two pieces (paused, or held back by a pacer) neither uses them up nor reads as a slow host.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/clock.hpp"
#include "net/resolve.hpp"
#include "net/tls.hpp"
#include "net/transfer.hpp"

namespace cv::net {

inline constexpr std::string_view kUserAgent = "moltrix-launcher/1.3.2";

// A body that comes slower than `bytes_per_second` over a whole `window` of waiting for it fails.
struct LowSpeed {
  std::uint64_t bytes_per_second = 0;
  std::chrono::nanoseconds window{};
};

// Chunk bodies of up to 64 MiB take many minutes on a slow link, so they are cut for coming too slowly, never for
// their length. 1 KiB/s over a minute lies far below any link an install can finish on, yet ends a host that
// sends a byte just often enough to dodge the stall limit.
inline constexpr LowSpeed kChunkLowSpeed{1024, std::chrono::seconds(60)};

struct ClientSettings {
  TlsConfig tls{};
  std::chrono::milliseconds connect_timeout{3000};
  // kNoLimit: none.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  std::optional<LowSpeed> low_speed{};
  bool http11_only = false;
  std::size_t max_idle_per_host = SIZE_MAX;
  std::shared_ptr<const Clock> clock = real_clock();
  // Looks host names up, before and apart from the connect time-out. The program's clients and its server probe
  // share one.
  Resolver resolver = Resolver::shared();
};

// Everything of an answer, read whole.
struct Reply {
  int status = 0;
  Headers headers{};
  std::string body{};
};

class Client {
 public:
  // Production code gets its clients from `client()` and `download_client()`, which pin the built-in
  // certificate; tests make their own settings.
  static Result<Client> make(ClientSettings settings);

  // Sends the request; the answer is then waited for through the transfer.
  Result<Transfer> start(Request request) const;
  // Sends the request and reads the whole answer; a body over `cap` bytes fails.
  Result<Reply> send(Request request, std::uint64_t cap) const;
  // Its limits, clock and resolver, for what reaches the same servers outside HTTP.
  const ClientSettings& settings() const;

 private:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// The general client: connect within 3 s, whole request within 120 s, no ALPN (so HTTP/1.1).
Result<Client> client();
// The download client's settings: as the general one's, but with the chunk low-speed floor in place of the
// whole-request limit; HTTP/1.1 only with "http/1.1" offered in ALPN, at most 32 idle connections per host, TCP
// no-delay.
Result<ClientSettings> download_settings();
Result<Client> download_client();

}  // namespace cv::net
