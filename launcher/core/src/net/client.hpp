#pragma once
// The two HTTP clients every request of the launcher goes through: the general client (documents, the account
// API, everything else) and the download client (many parallel chunk requests, one HTTP/1.1 connection each).
//
// A `Client` is a cheap handle to one shared pool of connections and may be copied and used from any number of
// threads at once. A request is pulled by the calling thread: `start` it, wait for the headers, then take the
// body piece by piece, each wait with a limit of its own and cancellable through the request's stop token. The
// whole-request limit counts only the time spent inside the client's own waits, so time a caller spends between
// two pieces (paused, or held back by a pacer) does not use it up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "net/tls.hpp"

namespace cv::net {

inline constexpr std::string_view kUserAgent = "moltrix-launcher/1.3.2";

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (ASCII letters compared without case), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

// The clock the client's limits and the waits on them run on. Tests move their own by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
  // The real time in which `span` passes on this clock.
  virtual std::chrono::nanoseconds real(std::chrono::nanoseconds span) const = 0;
  // Waits until `at` on this clock; false when stopped first.
  virtual bool sleep_until(std::chrono::steady_clock::time_point at, std::stop_token stop) const;
};
std::shared_ptr<const Clock> real_clock();

// Waits `delay` of real time unless stopped first; false when stopped.
bool sleep_for(std::chrono::nanoseconds delay, std::stop_token stop);

// Waits without their own limit use this.
inline constexpr std::chrono::nanoseconds kNoLimit = std::chrono::hours(24 * 365);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::optional<std::string> body{};
  // Stopping it ends the current wait with the error code "cancelled".
  std::stop_token stop{};
};

struct ClientSettings {
  TlsConfig tls{};
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(120);
  bool http11_only = false;
  std::size_t max_idle_per_host = SIZE_MAX;
  std::shared_ptr<const Clock> clock = real_clock();
};

// What a wait ended with.
enum class Outcome { ready, end, limit };

class Transfer;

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
  [[nodiscard]] static Result<Client> make(ClientSettings settings);

  // Sends the request; the answer is then waited for through the transfer.
  [[nodiscard]] Result<Transfer> start(Request request) const;
  // Sends the request and reads the whole answer; a body over `cap` bytes fails.
  [[nodiscard]] Result<Reply> send(Request request, std::uint64_t cap) const;

  struct Pool;

 private:
  explicit Client(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  std::shared_ptr<Pool> pool_;
};

// One request on its way and its answer. Used by one thread at a time; dropping it mid-body closes the
// connection, dropping it after the end returns the connection to the pool.
class Transfer {
 public:
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  ~Transfer();

  // Waits for the status line and headers: `ready`, or `limit` when `limit` passed first.
  [[nodiscard]] Result<Outcome> wait_headers(std::chrono::nanoseconds limit = kNoLimit);
  int status() const;
  const Headers& headers() const;

  // Waits for more of the body and hands it to `take` straight from the connection's buffer, in one or more
  // calls: `ready` once some was taken, `end` when the body is complete, or `limit` when `limit` passed first.
  [[nodiscard]] Result<Outcome> take_pieces(const std::function<void(std::string_view)>& take,
                                            std::chrono::nanoseconds limit = kNoLimit);
  // take_pieces into `piece`.
  [[nodiscard]] Result<Outcome> next_piece(std::string& piece, std::chrono::nanoseconds limit = kNoLimit);
  // The rest of the body; more than `cap` bytes fails.
  [[nodiscard]] Result<std::string> read_to_end(std::uint64_t cap);

  struct State;

 private:
  friend class Client;
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The general client: connect within 3 s, whole request within 120 s, no ALPN (so HTTP/1.1).
[[nodiscard]] Result<Client> client();
// The download client: as the general one, HTTP/1.1 only with "http/1.1" offered in ALPN, at most 32 idle
// connections per host, TCP no-delay.
[[nodiscard]] Result<Client> download_client();

// An HTTP status turned into an error of the client (kind status): "HTTP status 404 Not Found for url (...)".
Error status_error(int status, std::string_view url);
// "503 Service Unavailable"; the bare number for a status without a standard reason phrase.
std::string status_text(int status);

}  // namespace cv::net
