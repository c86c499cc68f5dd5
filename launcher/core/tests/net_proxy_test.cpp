/*
 * Checks which proxy the environment selects for a host, and what a request does with that choice.
 * The first two tests put tables of inputs straight to no_proxy_covers and proxy_for. The other
 * two run a real client against a local HTTPS server, with look-ups that stay pending until the
 * test answers them and a clock that moves when the test advances it. Each sets up its
 * ProxyEnvironment before the client sends, and keeps it in scope until the reply is in.
 */
#include <gtest/gtest.h>

#include <future>

#include "clock.hpp"
#include "held_names.hpp"
#include "https_server.hpp"
#include "net/client.hpp"
#include "net/host_health.hpp"
#include "net/proxy.hpp"
#include "ports.hpp"
#include "relays.hpp"
#include "testkit.hpp"

namespace cv::net {
namespace {

using namespace std::chrono_literals;
using testkit::HeldNames;
using testkit::ScopedEnv;

constexpr const char* kHostName = "build.moltrix.test";

// Every variable a proxy is chosen by, unset for the scope but those given.
struct ProxyEnvironment {
  // Walks a fixed list of six names, in both spellings, so a key of the map outside that list has
  // no effect.
  explicit ProxyEnvironment(std::map<std::string, std::string> set = {}) {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      const auto it = set.find(name);
      // A name missing from the map becomes nullopt, while one given as "" stays a value. The
      // cases where an empty https_proxy or no_proxy decides depend on that difference.
      vars.emplace_back(std::make_unique<ScopedEnv>(name, it == set.end() ? std::nullopt : std::optional(it->second)));
    }
  }
  std::vector<std::unique_ptr<ScopedEnv>> vars;
};

TEST(NoProxy, CoversNamesUnderItAndAddressesInItsNetworks) {
  const struct {
    const char* list;
    const char* host;
    bool covered;
  } kCases[] = {
      {"*", kHostName, true},
      {"moltrix.test", kHostName, true},
      {"moltrix.test", "moltrix.test", true},
      {".moltrix.test", "moltrix.test", true},
      {"moltrix.test.", "Build.Moltrix.TEST.", true},
      {"moltrix.test", "notmoltrix.test", false},
      {kHostName, "moltrix.test", false},
      {"other.test,moltrix.test", kHostName, true},
      {" other.test , ,moltrix.test ", kHostName, true},
      {"other.test moltrix.test", kHostName, true},
      {"other.test", kHostName, false},
      {"", kHostName, false},
      {"*,other.test", kHostName, false},  // "*" covers all only alone
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"127.0.0.1", "localhost", false},
      {"::1", "[::1]", true},
      {"fe80::/10", "[fe80::1]", true},
      {"fe80::/10", "[::1]", false},
      {"127.0.0.1", "[::1]", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(no_proxy_covers(c.list, c.host), c.covered) << c.list << " / " << c.host;
}

// The variables are read as libcurl would read them, which is then told the choice.
TEST(ProxyFor, ReadsTheEnvironmentAsLibcurlWould) {
  // The lower-case variable wins over the upper-case one, so a.test:1 is expected and not
  // b.test:2. A URL without a port gets 1080 when it has no scheme and 443 for https. The url is
  // expected back as written, and an IPv6 host keeps its brackets.
  const struct {
    std::map<std::string, std::string> env;
    std::optional<std::string> url;
    // The defaults let a row that expects no proxy stop after nullopt.
    std::string host{};
    std::uint16_t port = 0;
  } kCases[] = {
      {{}, std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}}, "http://proxy.test:3128", "proxy.test", 3128},
      {{{"https_proxy", "http://a.test:1"}, {"HTTPS_PROXY", "http://b.test:2"}}, "http://a.test:1", "a.test", 1},
      {{{"https_proxy", "proxy.test"}}, "proxy.test", "proxy.test", 1080},
      {{{"https_proxy", "https://proxy.test"}}, "https://proxy.test", "proxy.test", 443},
      {{{"ALL_PROXY", "socks5h://[::1]:9050"}}, "socks5h://[::1]:9050", "[::1]", 9050},
      // The first one set decides, even when it is empty.
      {{{"https_proxy", ""}, {"all_proxy", "http://proxy.test:3128"}}, std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}, {"no_proxy", "moltrix.test"}}, std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}, {"NO_PROXY", "moltrix.test"}}, std::nullopt},
      {{{"HTTPS_PROXY", "http://proxy.test:3128"}, {"no_proxy", ""}, {"NO_PROXY", "moltrix.test"}},
       "http://proxy.test:3128",
       "proxy.test",
       3128},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.env));
    ProxyEnvironment env(c.env);
    const auto proxy = proxy_for(kHostName);
    // Presence is compared first, because a row without a proxy has no url to dereference below.
    ASSERT_EQ(proxy.has_value(), c.url.has_value());
    if (!proxy) continue;
    EXPECT_EQ(proxy->url, *c.url);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
  }
}

// A host that no_proxy covers is reached straight, by the addresses that the client's resolver looked up, however
// late they came; a proxy in the environment serves the other hosts.
TEST(ProxyRoute, AHostThatNoProxyCoversIsReachedStraightByTheResolversAnswer) {
  testkit::HttpsServer server;
  server.handle([](const testkit::SeenRequest& r) { return testkit::Reply{.body = r.target}; });
  // Nothing can be fetched through this proxy, which tells the routes apart: a body proves that
  // the request went straight, and kProxyUnreachable proves that it was sent to the proxy.
  const std::string proxy = fmt::format("http://127.0.0.1:{}", testkit::refused_port());
  for (const char* no_proxy : {"moltrix.test", "other.test"}) {
    SCOPED_TRACE(no_proxy);
    ProxyEnvironment env({{"https_proxy", proxy}, {"no_proxy", no_proxy}});
    const auto names = HeldNames::make();
    const auto clock = std::make_shared<testkit::ManualClock>();
    const auto client =
        *Client::make({.tls = *tls_config(), .clock = clock, .resolver = Resolver(HeldNames::lookup(names), clock)});
    const std::string url = fmt::format("https://{}:{}/a", kHostName, server.port());
    // send blocks until the look-up is answered, so it runs on a thread of its own while this one
    // plays the resolver. The lambda refers to client and url, which are declared before the
    // future and so outlive it.
    auto reply = std::async(std::launch::async, [&] { return client.send({.url = url}, 100); });
    if (std::string_view(no_proxy) == "moltrix.test") {
      // The look-up has to be pending before the clock moves, or the 4.5 s would pass before it
      // began and the late answer would not be tested.
      ASSERT_TRUE(names->asked(1));
      clock->advance(4500ms);
      names->answer(std::vector<std::string>{"127.0.0.1"});
      const auto got = reply.get();
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(got->body, "/a");
    } else {
      const auto got = reply.get();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), kProxyUnreachable) << got.error().render();
      EXPECT_EQ(names->asked(), 0);  // the proxy looks the host up
    }
  }
}

// The proxy's own name goes through the client's resolver too: a request waits on its look-up, and a look-up that
// fails or hangs is the proxy's failure, not the host's.
TEST(ProxyRoute, AProxysNameIsLookedUpByTheClientsResolver) {
  testkit::HttpsServer server;
  server.handle([](const testkit::SeenRequest& r) { return testkit::Reply{.body = r.target}; });
  // Records the target of each tunnel it is asked for, which later shows what the client told the
  // proxy.
  testkit::ConnectProxy tunnels;
  ProxyEnvironment env({{"HTTPS_PROXY", fmt::format("http://proxy.moltrix.test:{}", tunnels.port())}});
  const std::string url = fmt::format("https://{}:{}/a", kHostName, server.port());
  enum class Then { answered, unknown, hangs, stopped };
  const struct {
    Then then;
    // The expected end of the rendered error; the answered case does not read it.
    std::string says;
  } kCases[] = {
      {Then::answered, ""},
      {Then::unknown, "proxy unreachable: Could not resolve proxy: proxy.moltrix.test"},
      {Then::hangs, "proxy unreachable: Resolving proxy.moltrix.test timed out after 30 s"},
      {Then::stopped, "cancelled"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.then));
    const auto names = HeldNames::make();
    const auto clock = std::make_shared<testkit::ManualClock>();
    const auto client =
        *Client::make({.tls = *tls_config(), .clock = clock, .resolver = Resolver(HeldNames::lookup(names), clock)});
    std::stop_source stop;
    auto reply =
        std::async(std::launch::async, [&] { return client.send({.url = url, .stop = stop.get_token()}, 100); });
    ASSERT_TRUE(names->asked(1));
    clock->advance(4500ms);
    switch (c.then) {
      case Then::answered:
        names->answer(std::vector<std::string>{"127.0.0.1"});
        break;
      case Then::unknown:
        // The resolver speaks of a host and gives the connect kind. The request must report a
        // proxy instead, and must not let the error count as an unreachable host.
        names->answer(fail(Error("Could not resolve host: proxy.moltrix.test", ErrorKind::connect)));
        break;
      case Then::hangs:
        // Comes on top of the 4.5 s already passed, so the pending look-up is beyond its limit
        // without an answer ever arriving.
        clock->advance(kLookupLimit);
        break;
      case Then::stopped:
        stop.request_stop();
        break;
    }
    const auto got = reply.get();
    // After a time-out or a stop the look-up is still unanswered, so it is let go with a failure.
    // This waits for the reply, since an earlier failure could reach the request before the
    // outcome under test.
    names->release(fail("none"));
    EXPECT_EQ(names->asked(), 1);  // the proxy's name only: the proxy looks the host up
    if (c.then == Then::answered) {
      ASSERT_TRUE(got) << got.error().render();
      EXPECT_EQ(got->body, "/a");
      // The tunnel is requested by host name and port, not by an address, in line with the single
      // look-up counted above.
      EXPECT_EQ(tunnels.targets(), std::vector<std::string>{fmt::format("{}:{}", kHostName, server.port())});
      continue;
    }
    ASSERT_FALSE(got);
    // Only the end is compared, so context may be put in front of the message.
    EXPECT_TRUE(got.error().render().ends_with(c.says)) << got.error().render();
    // A proxy failure or a cancellation says nothing about the host, so neither may mark it as
    // unreachable.
    EXPECT_FALSE(is_host_unreachable_error(got.error()));
    EXPECT_EQ(got.error().code(), c.then == Then::stopped ? "cancelled" : kProxyUnreachable);
  }
}

}  // namespace
}  // namespace cv::net
