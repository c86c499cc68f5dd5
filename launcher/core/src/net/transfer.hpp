#pragma once
// One request of a client and its answer, pulled by the calling thread: wait for the headers, then take the body
// piece by piece, each wait with a limit of its own and cancellable through the request's stop token.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace cv::net {

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first header of that name (ASCII letters compared without case), or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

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

// What a wait ended with.
enum class Outcome { ready, end, limit };

class Client;
struct Pool;

// One request on its way and its answer. Used by one thread at a time; dropping it mid-body closes the
// connection, dropping it after the end returns the connection to the pool.
class Transfer {
 public:
  Transfer(Transfer&&) noexcept;
  Transfer& operator=(Transfer&&) noexcept;
  ~Transfer();

  // Waits for the status line and headers: `ready`, or `limit` when `limit` passed first.
  Result<Outcome> wait_headers(std::chrono::nanoseconds limit = kNoLimit);
  int status() const;
  const Headers& headers() const;

  // Waits for more of the body and hands it to `take` straight from the connection's buffer, in one or more
  // calls: `ready` once some was taken, `end` when the body is complete, or `limit` when `limit` passed first.
  Result<Outcome> take_pieces(const std::function<void(std::string_view)>& take,
                              std::chrono::nanoseconds limit = kNoLimit);
  // take_pieces into `piece`.
  Result<Outcome> next_piece(std::string& piece, std::chrono::nanoseconds limit = kNoLimit);
  // The rest of the body; more than `cap` bytes fails.
  Result<std::string> read_to_end(std::uint64_t cap);

  struct State;

 private:
  friend class Client;
  // Takes a lane of the pool and sends the request on it.
  static Result<Transfer> start(std::shared_ptr<Pool> pool, const Request& request);
  explicit Transfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace cv::net
