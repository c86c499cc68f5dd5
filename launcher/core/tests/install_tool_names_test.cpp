// moltrix-install against a build host named in a name server that answers only after the tool's 3 s connect
// time-out, also far away or beside a proxy that no_proxy passes by, and through a proxy from the environment that
// fails. The name server takes port 53 and reaches the
// tool through a mount namespace of its own: root only.

#include <gtest/gtest.h>

#include "build_hosts.hpp"
#include "name_server.hpp"
#include "ports.hpp"
#include "relays.hpp"
#include "testkit.hpp"
#include "tool_run.hpp"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPlatform = "linux-x86_64";

TEST(InstallToolNames, InstallsFromAHostWhoseNameServerAnswersLate) {
  // The whole run, the general and the download client together, looks the name up once: the resolver asks for
  // the IPv4 and the IPv6 address, and for both again after a lost query. The look-up's time is not taken from
  // the connection's: a host 300 ms away still has the whole connect time-out after a look-up of 2.8 or 5.8 s.
  // A proxy in the environment leaves the hosts that no_proxy covers to the look-up.
  const struct {
    const char* name;
    testkit::NameServerOptions options;
    int queries;
    std::chrono::milliseconds far = 0ms;
    bool behind_proxy = false;
  } kCases[] = {
      {"answers after 3.5 s", {.delay = 3500ms, .resolver_options = "timeout:5 attempts:2"}, 2},
      // The resolver asks again after 4 s.
      {"loses the first query", {.delay = 0ms, .drop = 1, .resolver_options = "timeout:4 attempts:2"}, 4},
      {"answers after 2.8 s, host 300 ms away",
       {.delay = 2800ms, .resolver_options = "timeout:10 attempts:2"},
       2,
       300ms},
      {"answers after 5.8 s, host 300 ms away",
       {.delay = 5800ms, .resolver_options = "timeout:10 attempts:2"},
       2,
       300ms},
      {"answers after 4.5 s, host not proxied",
       {.delay = 4500ms, .resolver_options = "timeout:10 attempts:2"},
       2,
       0ms,
       true},
  };
  testkit::TempDir dir;
  testkit::run_genbuild(dir / "root", fmt::format("--channel stable --platform {} --size 1M", kPlatform));
  testkit::NginxHosts host(dir / "root");
  const std::string& base = host.bases().at(0);
  const auto port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  testkit::ScopedEnv platform("MOLTRIX_PLATFORM", kPlatform);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testkit::NameServer names(c.options);
    if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
    testkit::FarLink link(port, c.far);
    testkit::ScopedEnv cdn("MOLTRIX_CDN", fmt::format("https://cdn.moltrix.test:{}", link.port()));
    testkit::ScopedEnv proxy(
        "HTTPS_PROXY",
        c.behind_proxy ? std::optional(fmt::format("http://127.0.0.1:{}", testkit::refused_port())) : std::nullopt);
    testkit::ScopedEnv no_proxy("no_proxy", c.behind_proxy ? std::optional("localhost,moltrix.test") : std::nullopt);
    const auto run = testkit::run_tool("moltrix-install", {(dir / c.name).string()}, {.etc = names.etc()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(names.queries(), c.queries);
    EXPECT_EQ(run.err.find("unhealthy"), std::string::npos) << run.err;
  }
}

// A proxy that cannot be found or reached is named as what failed, and the build host is not cooled down for it.
TEST(InstallToolNames, AFailingProxyIsNamedAndNotHeldAgainstTheBuildHost) {
  testkit::NameServer names({.delay = 0ms, .unknown = {"nowhere.moltrix.test"}});
  if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
  const std::uint16_t port = testkit::refused_port();
  const struct {
    std::string proxy;
    std::string says;
  } kCases[] = {
      {"http://nowhere.moltrix.test:3128", "proxy unreachable: Could not resolve proxy: nowhere.moltrix.test"},
      {fmt::format("http://127.0.0.1:{}", port),
       fmt::format("proxy unreachable: Failed to connect to 127.0.0.1 port {}", port)},
  };
  const std::string build_host = testkit::refused_base();
  testkit::ScopedEnv cdn("MOLTRIX_CDN", build_host);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.proxy);
    testkit::ScopedEnv proxy("HTTPS_PROXY", c.proxy);
    testkit::TempDir dir;
    const auto run = testkit::run_tool("moltrix-install", {dir.path().string()}, {.etc = names.etc()});
    EXPECT_NE(run.exit_code, 0);
    EXPECT_NE(run.err.find(fmt::format("no build host could be used: {}: {}", build_host, c.says)), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("unhealthy"), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace cv
