// moltrix-install stopped early, again and again, while its channel-index probe waits on a host or a name server
// that never answers: the stop must end the tool the way the signal says, at once, never with a crash on the way
// out; a second signal ends it even where the first stop cannot go on.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clock.hpp"
#include "fs.hpp"
#include "name_server.hpp"
#include "testkit.hpp"
#include "tool_run.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;

// A loopback port that takes connections and never answers them.
class SilentHost {
 public:
  SilentHost() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof address;
    const bool listening = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                           ::listen(fd_.get(), SOMAXCONN) == 0 &&
                           ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (listening) base_ = fmt::format("https://127.0.0.1:{}", ntohs(address.sin_port));
  }
  // Empty when no port could be had.
  const std::string& base() const { return base_; }

  // Waits up to 10 s for the next connection and keeps it open, unanswered; false when none came.
  bool take_connection() {
    pollfd incoming{fd_.get(), POLLIN, 0};
    if (::poll(&incoming, 1, 10'000) != 1) return false;
    Fd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) return false;
    taken_.push_back(std::move(connection));
    return true;
  }

 private:
  Fd fd_;
  std::string base_;
  std::vector<Fd> taken_;
};

TEST(InstallToolStop, EveryEarlyStopEndsWithTheSignalsStatus) {
  SilentHost host;
  ASSERT_FALSE(host.base().empty());
  testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
  for (int i = 0; i < 30; ++i) {
    const int signal = i % 2 == 0 ? SIGINT : SIGTERM;
    SCOPED_TRACE(fmt::format("stop {} by signal {}", i, signal));
    testkit::TempDir dir;
    testkit::ToolProcess tool("moltrix-install", {dir.path().string()});
    ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir / "stable/.cvl/lock"); }));
    // The channel-index probe is in its TLS handshake now.
    ASSERT_TRUE(host.take_connection());
    tool.signal(signal);
    const testkit::ToolRun run = tool.finish();
    EXPECT_EQ(run.exit_code, 128 + signal) << run.err;
    EXPECT_TRUE(run.err.ends_with("\ncancelled\n")) << run.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(InstallToolStop, AStopDuringANameLookUpEndsTheToolAtOnce) {
  testkit::NameServer names;
  if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
  const struct {
    const char* cdn;
    std::optional<std::string> proxy;  // whose name is looked up, not the build host's
    int signal;
  } kCases[] = {
      {"https://cdn.moltrix.test:8443", std::nullopt, SIGINT},
      {"https://cdn.moltrix.test:8443", std::nullopt, SIGTERM},
      {"https://127.0.0.1:9", "http://proxy.moltrix.test:3128", SIGINT},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{} by {} signal {}", c.cdn, c.proxy.value_or("no proxy"), c.signal));
    testkit::ScopedEnv cdn("MOLTRIX_CDN", c.cdn);
    testkit::ScopedEnv proxy("HTTPS_PROXY", c.proxy);
    testkit::TempDir dir;
    const int asked = names.queries();
    testkit::ToolProcess tool("moltrix-install", {dir.path().string()}, {.etc = names.etc()});
    // The race's probe waits for the name now, and would for as long as the name server runs.
    ASSERT_TRUE(testkit::eventually([&] { return names.queries() > asked; }));
    tool.signal(c.signal);
    const testkit::ToolRun run = tool.finish();
    EXPECT_EQ(run.exit_code, 128 + c.signal) << run.err;
    EXPECT_TRUE(run.err.ends_with("\ncancelled\n")) << run.err;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(InstallToolStop, ASecondSignalEndsTheToolAtOnce) {
  SilentHost host;
  ASSERT_FALSE(host.base().empty());
  testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
  const std::pair<int, int> kSignals[] = {{SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT}};
  for (const auto& [first, second] : kSignals) {
    SCOPED_TRACE(fmt::format("signal {} then {}", first, second));
    testkit::TempDir dir;
    testkit::ToolProcess tool("moltrix-install", {dir.path().string()});
    ASSERT_TRUE(testkit::eventually([&] { return fs::exists(dir / "stable/.cvl/lock"); }));
    ASSERT_TRUE(host.take_connection());
    // Nobody reads what the tool writes, so the first stop cannot end: its stop line waits.
    tool.stall_err();
    tool.signal(first);
    ASSERT_TRUE(testkit::eventually([&] { return !tool.pending(first); }));
    tool.signal(second);
    // Ended while its stop line still waits to be written.
    ASSERT_TRUE(testkit::eventually([&] { return tool.ended(); }));
    EXPECT_EQ(tool.finish().exit_code, 128 + second);
  }
}

}  // namespace
}  // namespace cv
