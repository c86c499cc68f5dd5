/*
 * Fetches a document into memory over several attempts, continuing from the bytes already held
 * where the server allows it. get_with_resume drives one Fetch and waits between its attempts;
 * each attempt sends a request, sorts the answer by status and appends the body to the buffer. An
 * attempt returns a value when the outcome is final, and nothing when another should follow, with
 * its error left in last_. The buffer, the validator and the expected length pass from one attempt
 * to the next and must describe the same version of the document.
 */
#include "net/fetch.hpp"

#include <algorithm>

#include "fs.hpp"
#include "log.hpp"
#include "net/status.hpp"
#include "text.hpp"

namespace cv::net {
namespace {

// Doubling stops at 2^3, so the wait grows to at most eight times the base delay.
constexpr int kBackoffExponentCap = 3;

bool visible_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// A header's value as text: present and visible ASCII, trimmed.
std::optional<std::string_view> header_text(const Headers& headers, std::string_view name) {
  const std::string* value = find_header(headers, name);
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return trim_ws(*value);
}

// Decimal digits with an optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps: after 1844674407370955161 a digit 5 still
    // fits and gives the largest 64-bit number, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Error code(std::string code) { return Error::with_code(std::move(code)); }

// An answer with an error status: "http-{status}", an error of kind status like the client's own.
Error status_code(int status) {
  const std::string text = fmt::format("http-{}", status);
  return Error::with_code(text, text, ErrorKind::status, status);
}

bool is_cancelled(const Error& error) { return error.code() == "cancelled"; }

// One call of get_with_resume: what it holds across its attempts.
class Fetch {
 public:
  Fetch(const Client& client, std::string_view url, const FetchOptions& options)
      : client_(client), url_(url), options_(options) {}

  // One attempt: the final result, or nothing when the next attempt should follow.
  std::optional<Result<std::string>> attempt(std::uint32_t number) {
    number_ = number;
    auto transfer = send();
    if (!transfer) return retry_after_error(std::move(transfer.error()));
    auto headers = transfer->wait_headers(kAnswerStall);
    if (!headers) return retry_after_error(std::move(headers.error()));
    // Running out of time is an outcome here, not an error, so it needs its own branch; bytes held
    // from earlier attempts stay for the next one.
    if (*headers == Outcome::limit) {
      log("stall: no answer in {} s", kAnswerStall.count());
      return retry(code("stall"));
    }
    const int status = transfer->status();
    // The server cannot serve the range from our offset, and asking again would repeat the answer;
    // with the buffer emptied the next request carries no Range.
    if (status == 416) {
      log("HTTP 416; resetting partial buffer");
      reset();
      return retry(status_code(416));
    }
    // A missing document is final. Other statuses outside 2xx are retried below, and keep the
    // buffer and validator so that a later attempt can still resume.
    if (status == 404) return fail(status_code(404));
    if (status < 200 || status > 299) {
      log("HTTP {}", status_text(status));
      return retry(status_code(status));
    }
    // Only a 206 continues the buffer. Another 2xx carries the document from its first byte, even
    // when a range was asked for, so take_whole drops what was held.
    if (status == 206) {
      auto usable = take_partial(transfer->headers());
      if (!usable) return fail(std::move(usable.error()));
      // take_partial has already set last_, so the attempt ends without going through retry.
      if (!*usable) return std::nullopt;
    } else if (auto whole = take_whole(transfer->headers()); !whole) {
      return fail(std::move(whole.error()));
    }
    return read_body(*transfer);
  }

  Error last_error() && { return std::move(last_); }

 private:
  template <class... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    log::line("launcher: get {} attempt {}: {}", url_, number_, fmt::format(format, std::forward<Args>(args)...));
  }

  std::optional<Result<std::string>> retry(Error error) {
    last_ = std::move(error);
    return std::nullopt;
  }

  std::optional<Result<std::string>> retry_after_error(Error error) {
    // A cancelled request must not lead to another attempt, so this is the one transfer error that
    // is final.
    if (is_cancelled(error)) return fail(std::move(error));
    log("{}", error.render());
    return retry(std::move(error));
  }

  // All three go together: an old validator or length left behind would be held against the bytes
  // of a new answer.
  void reset() {
    buffer_.clear();
    validator_.reset();
    expected_.reset();
  }

  Result<Transfer> send() {
    Request request{.url = url_, .stop = options_.stop};
    range_sent_ = false;
    if (!buffer_.empty() && validator_) {
      // With 500 bytes held, offsets 0 to 499, this asks for "bytes=500-". If-Range has the server
      // send the whole document instead when the validator no longer matches, so two versions are
      // not joined.
      request.headers = {{"Range", fmt::format("bytes={}-", buffer_.size())}, {"If-Range", *validator_}};
      range_sent_ = true;
    } else if (!buffer_.empty()) {
      // Without a validator a resumed body could belong to another version of the document.
      buffer_.clear();
      expected_.reset();
    }
    return client_.start(std::move(request));
  }

  static Error too_large(std::uint64_t declared) {
    return Error(fmt::format("response too large ({} > {})", declared, kDocumentCap));
  }

  // Starts over from this answer's headers. A declared length over the cap fails before any body
  // is read; without a length, expected_ stays empty and read_body takes the end of the transfer
  // as the end of the document.
  Status take_whole(const Headers& headers) {
    buffer_.clear();
    validator_ = extract_validator(headers);
    expected_ = parse_content_length(headers);
    if (expected_ && *expected_ > kDocumentCap) return fail(too_large(*expected_));
    return {};
  }

  // A 206 is taken only when it continues exactly the bytes held, of the same version of the document. False:
  // it cannot, and the next attempt starts over.
  Result<bool> take_partial(const Headers& headers) {
    const auto answer_validator = extract_validator(headers);
    const auto length = parse_content_length(headers);
    const auto range = parse_content_range(headers);
    if (!range) {
      log("HTTP 206 without valid Content-Range; restarting");
      reset();
      last_ = code("invalid-content-range");
      return false;
    }
    // A 206 to a request without Range is refused too. Validators are compared only when both
    // sides have one, so an answer that omits its own can still be accepted.
    const bool unsafe = !range_sent_ || !continues(*range, length, buffer_.size(), expected_) ||
                        (validator_ && answer_validator && *validator_ != *answer_validator);
    if (unsafe) {
      log("unsafe HTTP 206 resume; restarting");
      reset();
      last_ = code("unsafe-range-resume");
      return false;
    }
    if (range->total) {
      if (*range->total > kDocumentCap) return fail(too_large(*range->total));
      expected_ = range->total;
    } else if (!expected_) {
      expected_ = range->end + 1;
    }
    if (!validator_) validator_ = answer_validator;
    return true;
  }

  std::optional<Result<std::string>> read_body(Transfer& transfer) {
    std::string piece;
    for (;;) {
      auto outcome = transfer.next_piece(piece, kBodyStall);
      if (!outcome || *outcome == Outcome::limit) {
        // A stall and a transfer error end alike: the bytes so far stay in the buffer, and the
        // next attempt resumes after them if there is a validator.
        Error error = outcome ? Error::with_code("stall", fmt::format("stall: no byte in {} s", kBodyStall.count()))
                              : std::move(outcome.error());
        if (is_cancelled(error)) return fail(std::move(error));
        log("cut after {} bytes: {}; resume", buffer_.size(), error.render());
        return retry(std::move(error));
      }
      if (*outcome == Outcome::end) break;
      // Checked before the piece is appended, so the buffer never grows past the cap even when no
      // length was declared.
      const std::uint64_t grown = buffer_.size() + piece.size();
      if (grown > kDocumentCap) return fail("response exceeds limit ({} bytes)", kDocumentCap);
      // More bytes than announced means the held ones cannot be relied on either, so everything is
      // dropped, unlike a short body, which is kept and resumed.
      if (expected_ && grown > *expected_) {
        log("body exceeded expected length; restarting");
        reset();
        return retry(code("body-length-mismatch"));
      }
      buffer_ += piece;
    }
    // A transfer can end without an error and still be short. With 700 of 1000 bytes held, the
    // next attempt asks for the rest from offset 700, given a validator.
    if (expected_ && *expected_ != buffer_.size()) {
      log("truncated ({} of {} bytes); resume", buffer_.size(), *expected_);
      return retry(Error(fmt::format("truncated: {} of {} bytes", buffer_.size(), *expected_)));
    }
    return std::move(buffer_);
  }

  const Client& client_;
  std::string url_;
  // Held by reference, like the client, so both must outlive the Fetch.
  const FetchOptions& options_;
  std::uint32_t number_ = 0;
  std::string buffer_;  // its length is the resume offset
  // Names the version that the buffer's bytes came from; sent as If-Range.
  std::optional<std::string> validator_;
  // Length of the whole document, held bytes included; empty while unknown.
  std::optional<std::uint64_t> expected_;
  bool range_sent_ = false;
  // This initial value is what the caller gets when attempts is zero and no request is made.
  Error last_ = code("network");
};

}  // namespace

Result<std::string> get_with_resume(const Client& client, std::string_view url, std::uint32_t attempts,
                                    std::chrono::nanoseconds base_delay, const FetchOptions& options) {
  Fetch fetch(client, url, options);
  for (std::uint32_t k = 0; k < attempts; ++k) {
    if (k >= 1 && base_delay.count() > 0) {
      // With a base of 1 s the waits before attempts 2 to 6 are 1, 2, 4, 8 and 8 s. The first
      // attempt starts at once, and a zero base skips the waits.
      const auto delay = base_delay * (1 << std::min<std::uint32_t>(k - 1, kBackoffExponentCap));
      if (!options.sleep(delay, options.stop)) return fail(code("cancelled"));
    }
    if (auto result = fetch.attempt(k + 1)) return std::move(*result);
  }
  return fail(std::move(fetch).last_error().context(fmt::format("get {}", url)));
}

// Weak ETags are passed over because they do not promise identical bytes, which joining two parts
// needs; Last-Modified then serves instead.
std::optional<std::string> extract_validator(const Headers& headers) {
  if (auto etag = header_text(headers, "ETag");
      etag && !etag->empty() && !etag->starts_with("W/") && !etag->starts_with("w/"))
    return std::string(*etag);
  if (auto modified = header_text(headers, "Last-Modified"); modified && !modified->empty())
    return std::string(*modified);
  return std::nullopt;
}

std::optional<ContentRange> parse_content_range(const Headers& headers) {
  auto value = header_text(headers, "Content-Range");
  if (!value || !value->starts_with("bytes ")) return std::nullopt;
  const std::string_view rest = trim_ws(value->substr(6));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view span = rest.substr(0, slash);
  const auto dash = span.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = parse_u64(trim_ws(span.substr(0, dash)));
  const auto end = parse_u64(trim_ws(span.substr(dash + 1)));
  const std::string_view total_text = trim_ws(rest.substr(slash + 1));
  if (!start || !end || *end < *start) return std::nullopt;
  ContentRange range{*start, *end, std::nullopt};
  if (total_text != "*") {
    range.total = parse_u64(total_text);
    // The end is inclusive, so a total must be at least one more: 999 is refused for a range
    // ending at 999.
    if (!range.total || *range.total <= *end) return std::nullopt;
  }
  return range;
}

// With 500 bytes held, "bytes 500-999/1000" fits a Content-Length of 500, as 500 - 1 equals 999 -
// 500. Taking one from the length, once zero is ruled out, avoids the overflow that adding one to
// the span could cause. A missing length or total is not held against the answer.
bool continues(const ContentRange& range, std::optional<std::uint64_t> length, std::uint64_t held,
               std::optional<std::uint64_t> expected) {
  return range.start == held && !(range.total && expected && *range.total != *expected) &&
         !(length && (*length == 0 || *length - 1 != range.end - range.start));
}

// A malformed or oversized number counts as no length at all, not as an error.
std::optional<std::uint64_t> parse_content_length(const Headers& headers) {
  auto value = header_text(headers, "Content-Length");
  if (!value) return std::nullopt;
  return parse_u64(*value);
}

}  // namespace cv::net
