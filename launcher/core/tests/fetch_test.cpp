/*
 * Runs get_with_resume against a local HTTPS server with scripted replies, and checks the parsers
 * for the response headers that matter to a resume. A test queues replies in the order the
 * attempts will use them, or sets one handler for all requests, then compares the body or error
 * with the headers sent, the log lines and the back-off delays. The fixture records sleeps and
 * moves a manual clock, so retries and stall limits pass without real waiting. A request takes the
 * next queued reply, so replies must be queued before the fetch that needs them.
 */
#include "net/fetch.hpp"

#include <gtest/gtest.h>

#include <future>

#include "clock.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"
#include "net/host_health.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::Reply;

std::string document(std::size_t size) {
  std::string out(size, '\0');
  // Each byte depends on its position, so a part joined at the wrong offset shows up in the
  // comparison. Byte 1000, for example, is "m", since 1000 % 26 is 12.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

Headers headers(std::initializer_list<Header> list) { return Headers(list); }

class Fetch : public ::testing::Test {
 protected:
  Fetch() {
    // The stall limits pass only when the test moves the clock.
    auto made = Client::make({.tls = *tls_config(), .clock = clock_});
    client_.emplace(*made);
    // Only notes the delay. Returning true reports the wait as completed, so the fetch goes on to
    // its next attempt.
    options_.sleep = [this](std::chrono::nanoseconds delay, std::stop_token) {
      sleeps_.push_back(delay);
      return true;
    };
  }

  // `attempts` counts all tries, the first included. The zero base switches the back-off off, so
  // most tests record no sleep.
  Result<std::string> get(std::uint32_t attempts, std::chrono::nanoseconds base = 0s) {
    return get_with_resume(*client_, url_, attempts, base, options_);
  }
  std::string attempt_line(int n, std::string_view rest) const {
    return fmt::format("launcher: get {} attempt {}: {}", url_, n, rest);
  }
  // Gives a copy, because the pointer found leads into the local `seen`, which ends with this
  // call. Nullopt means the request was made without that header; a request that was never made
  // makes at() throw.
  std::optional<std::string> sent(std::size_t index, std::string_view header) const {
    const auto seen = server_.requests();
    const std::string* value = seen.at(index).header(header);
    return value ? std::optional(*value) : std::nullopt;
  }

  // Runs `get(1)` while the clock moves, once `gate` holds the request, until the stall limit has passed.
  Result<std::string> get_held(Gate& gate) {
    // The fetch blocks on the held reply, so it runs on a thread of its own while this one moves
    // the clock.
    auto got = std::async(std::launch::async, [this] { return get(1); });
    // Waiting for the gate first makes the time pass during the phase under test and not before
    // the request has arrived.
    EXPECT_TRUE(gate.wait_reached());
    // Polls with a zero timeout, so the clock keeps moving until the fetch has given its result.
    clock_->advance_until([&] { return got.wait_for(0s) == std::future_status::ready; });
    return got.get();
  }

  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  testkit::LogCapture log_;
  // Must stay above url_, whose initializer asks the running server for its address.
  testkit::HttpsServer server_;
  std::string url_ = server_.url("/stable/macos-universal/current.json");
  std::optional<Client> client_;
  FetchOptions options_;
  std::vector<std::chrono::nanoseconds> sleeps_;
};

TEST_F(Fetch, CutBodyResumesWithRangeAndValidator) {
  const std::string doc = document(5000);
  // The first reply delivers bytes 0 to 999 and breaks off. The second carries the remaining 4000,
  // and the two have to join to the 5000 of `doc`.
  server_.push({.headers = headers({{"ETag", "\"v1\""}}), .body = doc, .cut_after = 1000});
  server_.push({.status = 206,
                .headers = headers({{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-4999/5000"}}),
                .body = doc.substr(1000)});
  auto body = get(2);
  ASSERT_TRUE(body) << body.error().render();
  EXPECT_TRUE(*body == doc);
  EXPECT_EQ(sent(0, "Range"), std::nullopt);
  EXPECT_EQ(*sent(1, "Range"), "bytes=1000-");
  EXPECT_EQ(*sent(1, "If-Range"), "\"v1\"");
  const auto lines = log_.lines();
  // One line for the attempt that was cut; the one that succeeds logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(attempt_line(1, "cut after 1000 bytes: error reading response body"))) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("; resume"));
}

TEST_F(Fetch, ResumeAnsweredWholeTakesTheNewBody) {
  server_.push({.headers = headers({{"Last-Modified", "Tue, 01 Jul 2025 10:00:00 GMT"}}),
                .body = document(5000),
                .cut_after = 1000});
  // This answer is not a 206, so it holds a whole document. The 1000 bytes already kept must be
  // dropped, or the result would mix two versions.
  server_.push({.body = "the new document"});
  auto body = get(2);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "the new document");
  // Without an ETag the modification date serves as the validator, and it is sent back exactly as
  // received.
  EXPECT_EQ(*sent(1, "If-Range"), "Tue, 01 Jul 2025 10:00:00 GMT");
}

TEST_F(Fetch, UnsafePartialAnswersRestartCleanly) {
  const std::string doc = document(5000);
  const Reply cut{.headers = headers({{"ETag", "\"v1\""}}), .body = doc, .cut_after = 1000};
  const Reply whole{.headers = headers({{"ETag", "\"v1\""}}), .body = doc};
  const Reply partial{.status = 206,
                      .headers = headers({{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-4999/5000"}}),
                      .body = doc.substr(1000)};
  // Each copy breaks one condition for joining: it starts at 0 and not at 1000, carries another
  // ETag, declares 3000 bytes for a range of 4000, or names a total of 6000 where the first answer
  // had 5000.
  Reply from_zero = partial, other_version = partial, wrong_length = partial, other_total = partial;
  from_zero.headers[1].value = "bytes 0-4999/5000";
  from_zero.body = doc;
  other_version.headers[0].value = "\"v2\"";
  wrong_length.headers.push_back({"Content-Length", "3000"});
  // Keeps the server from adding a correct length next to the wrong one.
  wrong_length.auto_length = false;
  wrong_length.body = doc.substr(1000, 3000);
  other_total.headers[1].value = "bytes 1000-4999/6000";
  // One queue serves two fetches: the first uses three replies and recovers with `whole`, the
  // second uses the last two and has no attempt left to recover.
  for (const Reply& unsafe : {from_zero, other_version, wrong_length, other_total}) {
    testkit::HttpsServer server;
    server.push(cut);
    server.push(unsafe);
    server.push(whole);
    server.push(cut);
    server.push(unsafe);
    const std::string url = server.url("/doc");
    auto body = get_with_resume(*client_, url, 3, 0s, options_);
    ASSERT_TRUE(body) << unsafe.headers[1].value << ": " << body.error().render();
    EXPECT_TRUE(*body == doc);
    EXPECT_EQ(server.requests().at(2).header("Range"), nullptr) << "the restart sends no Range";
    // With two attempts the unsafe answer is the last one, so it becomes the error of the whole
    // fetch.
    auto failed = get_with_resume(*client_, url, 2, 0s, options_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().render(), "get " + url + ": unsafe-range-resume");
    EXPECT_EQ(failed.error().code(), "unsafe-range-resume");
  }
  EXPECT_TRUE(log_.contains("unsafe HTTP 206 resume; restarting"));
}

TEST_F(Fetch, PartialAnswerWithoutRangeSentIsUnsafe) {
  // The range covers the whole document, yet a 206 is refused when the request asked for no range.
  // The plain answer to the next attempt is taken instead.
  server_.push({.status = 206, .headers = headers({{"Content-Range", "bytes 0-4/5"}}), .body = "abcde"});
  server_.push({.body = "abcde"});
  EXPECT_EQ(get(2), "abcde");
  EXPECT_EQ(log_.lines().at(0), attempt_line(1, "unsafe HTTP 206 resume; restarting"));
}

TEST_F(Fetch, PartialAnswerWithoutValidContentRange) {
  server_.push({.headers = headers({{"ETag", "\"v1\""}}), .body = document(10), .cut_after = 4});
  // The unit is "items" and not "bytes", so the header does not parse. This has its own error
  // code, apart from a range that parses but does not fit.
  server_.push({.status = 206, .headers = headers({{"Content-Range", "items 4-9/10"}}), .body = "efghij"});
  auto body = get(2);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(), "get " + url_ + ": invalid-content-range");
  EXPECT_EQ(log_.lines().back(), attempt_line(2, "HTTP 206 without valid Content-Range; restarting"));
}

TEST_F(Fetch, WeakEtagMeansStartingOver) {
  // A weak ETag does not promise identical bytes, and there is no modification date to use in its
  // place. With no validator the second request starts from zero.
  server_.push({.headers = headers({{"ETag", "W/\"v1\""}}), .body = document(5000), .cut_after = 1000});
  server_.push({.body = "again"});
  EXPECT_EQ(get(2), "again");
  EXPECT_EQ(sent(1, "Range"), std::nullopt);
}

TEST_F(Fetch, OpenTotalGivesTheExpectedLength) {
  // Chunked and cut after five bytes, so the client learns no total length from this answer.
  server_.push({.headers = headers({{"ETag", "\"v1\""}}), .body = "01234", .chunked = true, .cut_after = 5});
  // "*" leaves the total open, so the expected length comes from the end of the range: byte 9 is
  // included, which makes 10. The missing ETag does not prevent the join.
  server_.push({.status = 206, .headers = headers({{"Content-Range", "bytes 5-9/*"}}), .body = "56789"});
  EXPECT_EQ(get(2), "0123456789");
  EXPECT_EQ(*sent(1, "Range"), "bytes=5-");
}

TEST_F(Fetch, BodyShortOfItsLengthIsResumedOrEndsTruncated) {
  const std::string doc = document(5000);
  // Chunked framing ends the body cleanly although it declares more.
  const Reply short_body{.headers = headers({{"ETag", "\"v1\""}, {"Content-Length", "5000"}}),
                         .body = doc.substr(0, 1000),
                         .chunked = true};
  server_.push(short_body);
  server_.push({.status = 206,
                .headers = headers({{"ETag", "\"v1\""}, {"Content-Range", "bytes 1000-4999/5000"}}),
                .body = doc.substr(1000)});
  auto body = get(2);
  ASSERT_TRUE(body) << body.error().render();
  EXPECT_TRUE(*body == doc);
  EXPECT_EQ(log_.lines().at(0), attempt_line(1, "truncated (1000 of 5000 bytes); resume"));

  server_.push(short_body);
  // With a single attempt nothing can be resumed, so the same short body ends in an error that
  // names both counts.
  auto truncated = get(1);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().render(), "get " + url_ + ": truncated: 1000 of 5000 bytes");
}

TEST_F(Fetch, BodyLongerThanDeclaredRestarts) {
  // Five bytes are declared and ten arrive. What was received is given up as a whole and not
  // trimmed to the declared length.
  server_.push({.headers = headers({{"Content-Length", "5"}}), .body = "0123456789", .chunked = true});
  auto body = get(1);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(), "get " + url_ + ": body-length-mismatch");
  EXPECT_EQ(log_.lines().at(0), attempt_line(1, "body exceeded expected length; restarting"));
}

TEST_F(Fetch, RangeNotSatisfiableResets) {
  server_.push({.headers = headers({{"ETag", "\"v1\""}}), .body = document(100), .cut_after = 50});
  // The server refuses the offset 50. The kept bytes and the range are dropped, so the third
  // request asks for the whole document again.
  server_.push({.status = 416});
  server_.push({.body = "fresh"});
  EXPECT_EQ(get(3), "fresh");
  EXPECT_EQ(*sent(1, "Range"), "bytes=50-");
  EXPECT_EQ(sent(2, "Range"), std::nullopt);
  EXPECT_EQ(log_.lines().at(1), attempt_line(2, "HTTP 416; resetting partial buffer"));
}

TEST_F(Fetch, SizeLimits) {
  // The limit is 64 * 1024 * 1024 = 67108864 bytes and this length is one more. The declaration
  // alone is enough to refuse, and the two attempts left are not used, since a repeat would not
  // help.
  server_.push({.headers = headers({{"Content-Length", "67108865"}}), .auto_length = false});
  auto declared = get(3);
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().render(), "response too large (67108865 > 67108864)");
  EXPECT_EQ(server_.requests().size(), 1u);

  // A chunked body declares no length, so here the limit can only be noticed while the data is
  // coming in.
  server_.push({.body = std::string((64u << 20) + 1, 'z'), .chunked = true, .piece = 1 << 20});
  auto grown = get(3);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().render(), "response exceeds limit (67108864 bytes)");
  // Counts the requests of both fetches, so the second one was not retried either.
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(Fetch, NotFoundEndsAtOnceWithoutALogLine) {
  // A missing document is a final answer: one request out of five allowed, no sleep, and an error
  // without the "get" prefix that the retried failures carry.
  server_.push({.status = 404});
  auto body = get(5, 1s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(), "http-404");
  EXPECT_EQ(body.error().code(), "http-404");
  EXPECT_EQ(body.error().http_status(), 404);
  EXPECT_EQ(server_.requests().size(), 1u);
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Fetch, FailingStatusIsRetriedAfterBackOff) {
  server_.handle([](const auto&) { return Reply{.status = 503}; });
  auto body = get(2, 1s);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(), "get " + url_ + ": http-503");
  EXPECT_EQ(body.error().code(), "http-503");
  EXPECT_EQ(body.error().http_status(), 503);
  // A status shows that the host did answer, so it must not count as unreachable.
  EXPECT_FALSE(is_host_unreachable_error(body.error()));
  // Two attempts have one wait between them; none follows the last.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{attempt_line(1, "HTTP 503 Service Unavailable"),
                                                    attempt_line(2, "HTTP 503 Service Unavailable")}));
}

TEST_F(Fetch, BackOffDoublesUpToEightTimesTheBase) {
  server_.handle([](const auto&) { return Reply{.status = 500}; });
  ASSERT_FALSE(get(6, 1s));
  // Six attempts leave five waits. The delay doubles from 1 s to 8 s, eight times the base, and
  // stays there.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 8s}));
  sleeps_.clear();
  ASSERT_FALSE(get(3, 0s));
  // A zero base skips the sleep function altogether and does not call it with a zero delay.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Fetch, NoAttemptsGivesNetwork) {
  // With no attempt made there is no failure to report, so the general code "network" is given.
  auto body = get(0);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().render(), "get " + url_ + ": network");
  EXPECT_EQ(body.error().code(), "network");
}

TEST_F(Fetch, SilentServerStalls) {
  auto before_headers = std::make_shared<Gate>();
  // Without hold_at the server holds back the whole answer, headers included, which runs into the
  // 15 s limit for an answer.
  server_.push({.body = "x", .hold = before_headers});
  auto no_answer = get_held(*before_headers);
  ASSERT_FALSE(no_answer);
  EXPECT_EQ(no_answer.error().render(), "get " + url_ + ": stall");
  EXPECT_TRUE(is_host_unreachable_error(no_answer.error()));
  EXPECT_EQ(log_.lines().at(0), attempt_line(1, "stall: no answer in 15 s"));

  auto in_body = std::make_shared<Gate>();
  // Holding at body offset 0 lets the headers through, so the separate 10 s limit between bytes
  // applies.
  server_.push({.body = "x", .hold = in_body, .hold_at = 0});
  auto no_byte = get_held(*in_body);
  ASSERT_FALSE(no_byte);
  EXPECT_EQ(no_byte.error().render(), "get " + url_ + ": stall: no byte in 10 s");
  EXPECT_TRUE(is_host_unreachable_error(no_byte.error()));
  EXPECT_EQ(log_.lines().at(1), attempt_line(1, "cut after 0 bytes: stall: no byte in 10 s; resume"));
  // The server still holds both replies; opening the gates releases them before the fixture goes
  // away.
  before_headers->open();
  in_body->open();
}

TEST_F(Fetch, TransportErrorIsLoggedAndCountsAsUnreachable) {
  // This server shows a certificate other than the pinned one, so the connection fails before any
  // HTTP answer.
  testkit::HttpsServer foreign({.cert = testkit::make_cert()});
  const std::string url = foreign.url("/channels.json");
  auto body = get_with_resume(*client_, url, 1, 0s, options_);
  ASSERT_FALSE(body);
  EXPECT_TRUE(is_host_unreachable_error(body.error()));
  EXPECT_TRUE(body.error().render().starts_with("get " + url + ": error sending request for url"))
      << body.error().render();
  EXPECT_TRUE(body.error().render().ends_with("certificate pin mismatch"));
  // The log has the error text without its "get <url>: " lead: 4 characters before the address and
  // 2 after it make the 6.
  EXPECT_EQ(log_.lines().at(0),
            fmt::format("launcher: get {} attempt 1: {}", url, body.error().render().substr(6 + url.size())));
}

TEST_F(Fetch, StopEndsTheFetchAtItsNextWait) {
  auto gate = std::make_shared<Gate>();
  server_.push({.body = "x", .hold = gate, .hold_at = 0});
  std::stop_source stop;
  options_.stop = stop.get_token();
  // Asks for the stop only once the reply is held, so the fetch is already waiting for the body.
  // The thread joins by itself at the end of the test.
  std::jthread stopper([&] {
    if (gate->wait_reached()) stop.request_stop();
  });
  auto body = get_with_resume(*client_, url_, 3, 0s, options_);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().code(), "cancelled");
  // A cancelled fetch is not a failed attempt, so it leaves no log line.
  EXPECT_TRUE(log_.lines().empty());
  gate->open();

  // A stop during the back-off ends it too.
  server_.push({.status = 500});
  std::stop_source stop_in_sleep;
  options_.stop = stop_in_sleep.get_token();
  // The stop is requested before the real sleep_for runs, so the delay of one hour ends at once.
  options_.sleep = [&](std::chrono::nanoseconds delay, std::stop_token token) {
    stop_in_sleep.request_stop();
    return sleep_for(delay, token);
  };
  auto slept = get_with_resume(*client_, url_, 3, 1h, options_);
  ASSERT_FALSE(slept);
  EXPECT_EQ(slept.error().code(), "cancelled");
}

TEST(ResponseHeaders, ContentRange) {
  // A range is valid when start <= end < total. "5-5/6" is a single byte, while "0-9/9" fails
  // because byte 9 needs a total of at least 10. 18446744073709551616 is 2^64, one more than the
  // type holds, and is refused and not wrapped.
  struct Case {
    std::optional<std::string> value;
    std::optional<ContentRange> want;
  } cases[] = {
      {"bytes 1000-4999/5000", ContentRange{1000, 4999, 5000}},
      {"  bytes  +0 - 9 / * ", ContentRange{0, 9, std::nullopt}},
      {"bytes 5-5/6", ContentRange{5, 5, 6}},
      {"bytes 9-0/10", std::nullopt},
      {"bytes 0-9/9", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes=0-9/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 0-9/x", std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt},
      {"bytes 0-9/10\x01", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Headers h;
    // The lower-case name shows that headers are found whatever their case.
    if (c.value) h.push_back({"content-range", *c.value});
    const auto got = parse_content_range(h);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value.value_or("(none)");
    if (got) {
      EXPECT_EQ(got->start, c.want->start);
      EXPECT_EQ(got->end, c.want->end);
      EXPECT_EQ(got->total, c.want->total);
    }
  }
}

TEST(ResponseHeaders, ContentLength) {
  // Blanks around the number and a plus sign are accepted. The largest 64-bit value still parses,
  // and the next one gives no length at all.
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"5000", 5000},
      {" +12 ", 12},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", {}},
      {"", {}},
      {"-1", {}},
      {"1e3", {}},
      {"12 34", {}},
      {"5\xc3\xa9", {}},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(parse_content_length({{"Content-Length", value}}), want) << value;
  EXPECT_EQ(parse_content_length({}), std::nullopt);
}

TEST(ResponseHeaders, Validator) {
  // An ETag that is weak, blank or not ASCII is passed over for Last-Modified, which has to be
  // ASCII too. Outer blanks are trimmed, but a tab inside the value stays, since the server
  // compares the validator as text.
  const std::pair<Headers, std::optional<std::string>> cases[] = {
      {{{"ETag", " \"abc\" "}}, "\"abc\""},
      {{{"ETag", "W/\"abc\""}, {"Last-Modified", "Mon"}}, "Mon"},
      {{{"ETag", "w/\"abc\""}}, std::nullopt},
      {{{"ETag", "  "}, {"Last-Modified", "Mon"}}, "Mon"},
      {{{"ETag", "\"caf\xc3\xa9\""}, {"Last-Modified", "Tue"}}, "Tue"},
      {{{"Last-Modified", "Tue\xc3\xa9"}}, std::nullopt},
      {{{"etag", "\"tab\tinside\""}}, "\"tab\tinside\""},
      {{}, std::nullopt},
  };
  for (const auto& [h, want] : cases) EXPECT_EQ(extract_validator(h), want);
}

}  // namespace
}  // namespace cv::net
