#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "clock.hpp"
#include "held_names.hpp"
#include "https_server.hpp"
#include "net/client.hpp"
#include "net/host_health.hpp"
#include "net/status.hpp"
#include "ports.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testkit::Gate;
using testkit::HeldNames;
using testkit::HttpsServer;

// A client on the pinned development certificate whose limits run on a clock the test moves.
Client still_client(const std::shared_ptr<testkit::ManualClock>& clock) {
  auto tls = tls_config();
  auto made = Client::make({.tls = *tls, .clock = clock});
  EXPECT_TRUE(made);
  return *made;
}

// Runs `wait` while the clock moves until it returns: for a wait on a held host, which can only reach its limit.
template <class Wait>
auto at_limit(testkit::ManualClock& clock, Wait wait) {
  auto done = std::async(std::launch::async, wait);
  clock.advance_until([&] { return done.wait_for(0s) == std::future_status::ready; });
  return done.get();
}

constexpr const char* kHostName = "build.moltrix.test";

TEST(Client, ALookUpThatNeverEndsHoldsNeitherAStopNorARequestPastTheLookUpsLimit) {
  const auto names = HeldNames::make();
  const auto clock = std::make_shared<testkit::ManualClock>();
  const auto client =
      *Client::make({.tls = *tls_config(), .clock = clock, .resolver = Resolver(HeldNames::lookup(names), clock)});
  const std::string url = fmt::format("https://{}:8443/", kHostName);

  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return client.start({.url = url, .stop = stop.get_token()}); });
  ASSERT_TRUE(names->asked(1));
  clock->advance(kLookupLimit - 1s);
  EXPECT_EQ(stopped.wait_for(20ms), std::future_status::timeout);
  stop.request_stop();
  auto cancelled = stopped.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");

  // The next request waits on the look-up still running, up to the look-up's own limit.
  const auto began = clock->now();
  auto timed_out = at_limit(*clock, [&] { return client.start({.url = url}); });
  EXPECT_GE(clock->now() - began, kLookupLimit);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().has_kind(ErrorKind::timeout)) << timed_out.error().render();
  // Nothing is known against the host while its name is still being looked up.
  EXPECT_EQ(timed_out.error().code(), kResolving);
  EXPECT_FALSE(is_host_unreachable_error(timed_out.error()));
  EXPECT_EQ(timed_out.error().render(),
            fmt::format("error sending request for url ({}): Resolving {} timed out after 30 s", url, kHostName));
  EXPECT_EQ(names->asked(), 1);
  names->release(fail("none"));
}

// A name is looked up once a minute, and a request never waits for a renewal: the kept answer serves while it
// runs, however long, and stays when it fails.
TEST(Client, AKeptAnswerServesWhileItIsRenewed) {
  const auto names = HeldNames::make();
  names->answer(std::vector<std::string>{"127.0.0.1"});
  const auto clock = std::make_shared<testkit::ManualClock>();
  const auto client =
      *Client::make({.tls = *tls_config(), .clock = clock, .resolver = Resolver(HeldNames::lookup(names), clock)});
  HttpsServer server;
  server.handle([](const testkit::SeenRequest& r) { return testkit::Reply{.body = r.target}; });
  const std::string by_name = fmt::format("https://{}:{}", kHostName, server.port());
  const struct {
    std::string url;
    std::chrono::seconds later;
    int asked;
    std::optional<Result<std::vector<std::string>>> renewal{};  // how the renewal then ends
  } kCases[] = {
      {by_name + "/a", 0s, 1},
      {by_name + "/b", 59s, 1},   // the answer is kept
      {server.url("/c"), 0s, 1},  // an address needs no look-up
      {by_name + "/d", 1s, 2},    // a minute on, the name is asked again in the background
      {by_name + "/e", 10s, 2, fail(Error("Could not resolve host", ErrorKind::connect))},  // still no answer
      {by_name + "/f", 30s, 2},  // the renewal failed: the kept answer stays
      {by_name + "/g", 60s, 3},  // and is renewed a minute after that renewal began
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    clock->advance(c.later);
    // Requests go on coming, each served at once, until the look-ups asked for are under way.
    bool served = true;
    EXPECT_TRUE(testkit::eventually([&] {
      auto reply = client.send({.url = c.url}, 100);
      served = reply && reply->body == c.url.substr(c.url.rfind('/'));
      return !served || names->asked() >= c.asked;
    }));
    EXPECT_TRUE(served);
    EXPECT_EQ(names->asked(), c.asked);
    if (c.renewal) names->answer(*c.renewal);
  }
  names->release(fail("none"));
}

TEST(Client, ANameThatDoesNotResolveIsAnUnreachableHost) {
  const auto names = HeldNames::make();
  names->release(fail(Error("Could not resolve host: build.moltrix.test", ErrorKind::connect)));
  const auto client =
      *Client::make({.tls = *tls_config(), .resolver = Resolver(HeldNames::lookup(names), real_clock())});
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto reply = client.send({.url = fmt::format("https://{}:8443/", kHostName)}, 100);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(is_host_unreachable_error(reply.error())) << reply.error().render();
    // A failure is not kept: the next request asks again.
    EXPECT_EQ(names->asked(), attempt);
  }
}

// Whether this machine's loopback has an IPv6 address (a container may go without).
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return bound;
}

// "localhost" is the machine's own, on both loopback addresses, whatever the hosts file and the name servers say.
TEST(Client, LocalhostReachesEitherLoopbackAddress) {
  const auto names = HeldNames::make();
  names->release(fail(Error("Could not resolve host: localhost", ErrorKind::connect)));
  const auto client =
      *Client::make({.tls = *tls_config(), .resolver = Resolver(HeldNames::lookup(names), real_clock())});
  for (const std::string address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    if (address == "::1" && !has_ipv6_loopback()) continue;
    HttpsServer server({.address = address});
    server.handle([address](const testkit::SeenRequest&) { return testkit::Reply{.body = address}; });
    for (const char* name : {"localhost", "Build.LocalHost"}) {
      auto reply = client.send({.url = fmt::format("https://{}:{}/", name, server.port())}, 100);
      ASSERT_TRUE(reply) << name << ": " << reply.error().render();
      EXPECT_EQ(reply->body, address);
    }
  }
  EXPECT_EQ(names->asked(), 0);
}

TEST(Client, ReusesItsConnection) {
  auto general = client();
  HttpsServer server;
  for (int i = 0; i < 3; ++i) {
    server.push({.body = std::to_string(i)});
    auto reply = general->send({.url = server.url()}, 100);
    ASSERT_TRUE(reply) << reply.error().render();
    EXPECT_EQ(reply->body, std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(Client, ServesManyThreadsAtOnce) {
  auto download = download_client();
  HttpsServer server;
  server.handle([](const testkit::SeenRequest& r) { return testkit::Reply{.body = r.target}; });
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        const std::string path = "/chunk/" + std::to_string(t) + "/" + std::to_string(i);
        auto reply = download->send({.url = server.url(path)}, 1000);
        if (reply && reply->body == path) ++good;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, 32);
}

TEST(Client, TransportErrorsSayWhereTheyCameFrom) {
  auto general = client();
  auto refused = general->send({.url = testkit::refused_base() + "/"}, 100);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().has_kind(ErrorKind::connect)) << refused.error().render();
  EXPECT_TRUE(is_host_unreachable_error(refused.error()));

  // Plain HTTP would bypass the pin.
  HttpsServer server;
  auto plain = general->send({.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/"}, 100);
  ASSERT_FALSE(plain);
  EXPECT_FALSE(plain.error().has_kind(ErrorKind::connect));
  EXPECT_TRUE(server.requests().empty());
}

TEST(Client, StatusErrorsAreAnswersNotUnreachableHosts) {
  const Error e = status_error(503, "https://h/x");
  EXPECT_EQ(e.render(), "HTTP status 503 Service Unavailable for url (https://h/x)");
  EXPECT_EQ(e.http_status(), 503);
  EXPECT_FALSE(is_host_unreachable_error(e));
  EXPECT_EQ(status_text(416), "416 Range Not Satisfiable");
  EXPECT_EQ(status_text(305), "305 Use Proxy");
  EXPECT_EQ(status_text(599), "599");
}

TEST(Client, PostsBodyAndHeadersAsGiven) {
  auto general = client();
  HttpsServer server;
  server.push({.body = "{}"});
  const std::string big(2 << 20, 'x');  // over the size where a 100-continue round trip would be asked for
  auto reply = general->send(
      {.method = "POST", .url = server.url("/auth/x"), .headers = {{"Content-Type", "application/json"}}, .body = big},
      100);
  ASSERT_TRUE(reply) << reply.error().render();
  const auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/auth/x");
  EXPECT_EQ(*seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Expect"), nullptr);
  EXPECT_EQ(seen.body, big);
}

TEST(Transfer, LargeBodiesArriveWholeAndCapsHold) {
  auto general = client();
  HttpsServer server;
  std::string body(3 << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  server.push({.body = body});
  server.push({.body = body});
  auto whole = general->send({.url = server.url()}, body.size());
  ASSERT_TRUE(whole);
  EXPECT_TRUE(whole->body == body);
  auto capped = general->send({.url = server.url()}, body.size() - 1);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().has_kind(ErrorKind::body));
}

TEST(Transfer, WaitLimitsPassWithoutEndingTheTransfer) {
  auto clock = std::make_shared<testkit::ManualClock>();
  const Client fast = still_client(clock);
  HttpsServer server;
  auto before_headers = std::make_shared<Gate>();
  auto in_body = std::make_shared<Gate>();
  server.push({.body = "abcdef", .hold = before_headers});
  server.push({.body = "abcdef", .hold = in_body, .hold_at = 3});

  auto first = fast.start({.url = server.url()});
  ASSERT_TRUE(first);
  EXPECT_EQ(at_limit(*clock, [&] { return first->wait_headers(10s); }), Outcome::limit);
  before_headers->open();
  EXPECT_EQ(first->wait_headers(10s), Outcome::ready);
  EXPECT_EQ(first->read_to_end(100), "abcdef");

  auto second = fast.start({.url = server.url()});
  ASSERT_EQ(second->wait_headers(10s), Outcome::ready);
  std::string piece;
  ASSERT_EQ(second->next_piece(piece, 10s), Outcome::ready);
  EXPECT_EQ(piece, "abc");
  EXPECT_EQ(at_limit(*clock, [&] { return second->next_piece(piece, 10s); }), Outcome::limit);
  in_body->open();
  ASSERT_EQ(second->next_piece(piece, 10s), Outcome::ready);
  EXPECT_EQ(piece, "def");
  EXPECT_EQ(second->next_piece(piece, 10s), Outcome::end);
}

TEST(Transfer, StopEndsAWaitWithCancelled) {
  auto general = client();
  HttpsServer server;
  auto gate = std::make_shared<Gate>();
  server.push({.hold = gate});
  std::stop_source stop;
  std::jthread stopper([&] {
    if (gate->wait_reached()) stop.request_stop();
  });
  auto transfer = general->start({.url = server.url(), .stop = stop.get_token()});
  auto outcome = transfer->wait_headers();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), "cancelled");
}

TEST(Transfer, WholeRequestLimitEndsABodyStillArriving) {
  auto clock = std::make_shared<testkit::ManualClock>();
  const Client fast = still_client(clock);
  HttpsServer server;
  auto gate = std::make_shared<Gate>();
  server.push({.body = std::string(1000, 'x'), .hold = gate, .hold_at = 500});
  auto transfer = fast.start({.url = server.url()});
  ASSERT_EQ(transfer->wait_headers(), Outcome::ready);
  std::string piece;
  std::atomic<std::size_t> received = 0;
  auto read = [&] {
    Result<Outcome> outcome;
    while ((outcome = transfer->next_piece(piece)) && *outcome == Outcome::ready) received += piece.size();
    return outcome;
  };
  auto reading = std::async(std::launch::async, read);
  // The body has begun before the clock moves, so the limit passes while it is still arriving.
  EXPECT_TRUE(testkit::eventually([&] { return received.load() > 0; }));
  clock->advance_until([&] { return reading.wait_for(0s) == std::future_status::ready; });
  auto outcome = reading.get();
  gate->open();
  ASSERT_FALSE(outcome);
  EXPECT_GT(received.load(), 0u);
  EXPECT_LT(received.load(), 1000u);
  EXPECT_TRUE(outcome.error().has_kind(ErrorKind::timeout));
  EXPECT_TRUE(is_host_unreachable_error(outcome.error()));
}

TEST(Transfer, TimeTheCallerHoldsBetweenPiecesDoesNotCount) {
  auto clock = std::make_shared<testkit::ManualClock>();
  const Client fast = still_client(clock);
  HttpsServer server;
  auto gate = std::make_shared<Gate>();
  server.push({.body = "ab", .hold = gate, .hold_at = 1});
  auto transfer = fast.start({.url = server.url()});
  std::string piece;
  ASSERT_EQ(transfer->next_piece(piece), Outcome::ready);
  EXPECT_EQ(piece, "a");
  clock->advance(160s);  // a paused caller, beyond the whole-request limit of 120 s
  gate->open();
  auto rest = transfer->read_to_end(10);
  ASSERT_TRUE(rest) << rest.error().render();
  EXPECT_EQ(*rest, "b");
}

TEST(Transfer, CutBodyIsABodyError) {
  auto general = client();
  HttpsServer server;
  server.push({.body = std::string(5000, 'x'), .cut_after = 1000});
  auto transfer = general->start({.url = server.url()});
  ASSERT_EQ(transfer->wait_headers(), Outcome::ready);
  EXPECT_EQ(transfer->status(), 200);
  EXPECT_EQ(*find_header(transfer->headers(), "content-length"), "5000");
  auto body = transfer->read_to_end(10000);
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().has_kind(ErrorKind::body)) << body.error().render();
}

TEST(Transfer, OversizedHeadersAreTheHostsAnswerTooLarge) {
  auto download = download_client();
  HttpsServer server;
  struct Case {
    const char* name;
    Headers headers;
    std::string says;
  };
  const Case cases[] = {
      {"one long line", {{"X-Filler", std::string(200 << 10, 'h')}}, "the host's answer was too large"},
      // libcurl's own words for this one are plain enough.
      {"many lines", Headers(400, {"X-Filler", std::string(1 << 10, 'h')}), "Too large response headers"},
  };
  for (const Case& c : cases) {
    server.push({.headers = c.headers, .body = "x"});
    auto reply = download->send({.url = server.url("/chunk")}, 100);
    ASSERT_FALSE(reply) << c.name;
    const std::string text = reply.error().render();
    EXPECT_NE(text.find(c.says), std::string::npos) << c.name << ": " << text;
    EXPECT_FALSE(is_host_unreachable_error(reply.error())) << c.name;
  }
}

// libcurl's allocator for the next test: it fails while `out_of_memory` is set.
std::atomic<bool> out_of_memory = false;
bool failing() { return out_of_memory.load(); }
void* failing_malloc(std::size_t size) { return failing() ? nullptr : std::malloc(size); }
void* failing_realloc(void* old, std::size_t size) { return failing() ? nullptr : std::realloc(old, size); }
char* failing_strdup(const char* text) { return failing() ? nullptr : ::strdup(text); }
void* failing_calloc(std::size_t count, std::size_t size) { return failing() ? nullptr : std::calloc(count, size); }

// Memory running out before the answer's headers is told as what it is, not as the host's answer being too
// large. libcurl takes an allocator only before its first use, so the case runs in a process of its own.
TEST(TransferDeathTest, MemoryRunningOutBeforeTheHeadersSaysSo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto run = [] {
    if (curl_global_init_mem(CURL_GLOBAL_DEFAULT, failing_malloc, std::free, failing_realloc, failing_strdup,
                             failing_calloc) != CURLE_OK)
      return false;
    auto clock = std::make_shared<testkit::ManualClock>();
    const Client held = still_client(clock);
    // TLS 1.2: no session ticket comes after the handshake, so the answer is all that arrives.
    HttpsServer server({.versions = testkit::TlsVersions::tls12_only});
    auto gate = std::make_shared<Gate>();
    server.push({.body = "x", .hold = gate});
    auto transfer = held.start({.url = server.url()});
    if (!transfer) return false;
    // Once the request is out and the host holds its answer back, memory runs out as the answer's headers come in.
    auto sending = std::async(std::launch::async, [&] { return transfer->wait_headers(1s); });
    if (!gate->wait_reached()) return false;
    clock->advance_until([&] { return sending.wait_for(0s) == std::future_status::ready; });
    if (sending.get() != Outcome::limit) return false;
    out_of_memory = true;
    gate->open();
    auto headers = transfer->wait_headers();
    out_of_memory = false;
    if (headers) return false;
    const std::string text = headers.error().render();
    std::fprintf(stderr, "%s\n", text.c_str());
    return text.find("Out of memory") != std::string::npos && text.find("too large") == std::string::npos;
  };
  EXPECT_EXIT(std::exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cv::net
