#pragma once
// The whole-document GET every document from a build host goes through: retries with exponential back-off,
// resumes a cut body with a Range request guarded by a validator, refuses partial answers that do not fit what
// it holds, gives up on a host that stops sending, and caps the document at 64 MiB.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.hpp"
#include "net/client.hpp"
#include "net/clock.hpp"

namespace cv::net {

// From the request until the response headers.
inline constexpr std::chrono::seconds kAnswerStall{15};
// Between two pieces of the body, and from the headers until the first.
inline constexpr std::chrono::seconds kBodyStall{10};

struct FetchOptions {
  // Stopping ends the fetch at its next wait with the error code "cancelled"; what was received is dropped.
  std::stop_token stop{};
  Sleep sleep = sleep_for;
};

// The whole body, or an error: "http-404" and the two size errors at once, anything else once the attempts
// are used up, as the last error under "get {url}". Attempt k + 1 first waits base x 2^min(k - 1, 3).
Result<std::string> get_with_resume(const Client& client, std::string_view url, std::uint32_t attempts,
                                    std::chrono::nanoseconds base_delay, const FetchOptions& options = {});

// A strong ETag, else Last-Modified: the version of the document a resumed body must still be.
std::optional<std::string> extract_validator(const Headers& headers);

struct ContentRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint64_t> total;  // none for "*"
};
// "bytes {start}-{end}/{total or *}" with start <= end < total.
std::optional<ContentRange> parse_content_range(const Headers& headers);

std::optional<std::uint64_t> parse_content_length(const Headers& headers);

// Whether a partial answer with `range` (and `length`, its Content-Length if it gave one) continues exactly the
// first `held` bytes of a body of `expected` bytes (if known): it starts there, its total is the expected one, and
// it is as long as its range says.
bool continues(const ContentRange& range, std::optional<std::uint64_t> length, std::uint64_t held,
               std::optional<std::uint64_t> expected);

}  // namespace cv::net
