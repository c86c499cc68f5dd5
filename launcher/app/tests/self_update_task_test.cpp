#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "clock.hpp"
#include "digest.hpp"
#include "fake_fetch.hpp"
#include "fake_shell.hpp"
#include "https_server.hpp"
#include "log_capture.hpp"
#include "minisign_tool.hpp"
#include "self_update.hpp"
#include "testkit.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using Events = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The update feed and its package on a real loopback HTTPS server, fetched through the launcher's pinned client.
class PinnedSelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testkit::make_minisign_keys(dir_.path(), "release");
    testkit::write_text(dir_ / "package", "new program");
    // The program to replace is a copy of a real executable, never the running one.
    fs::copy_file("/proc/self/exe", program_);
    original_ = read_text(program_);
    setup_.config.public_key = cv::base64(read_text(keys_.public_key));
    setup_.program = program_;
  }

  // The feed, and the package as `reply` sends it (its body is the package unless it has one).
  void serve(testkit::HttpsServer& server, const std::string& signature, testkit::Reply reply = {}) {
    setup_.config.endpoints = {server.url("/moltrix/launcher/latest-{{target}}-{{arch}}.json")};
    const std::string feed_path =
        fmt::format("/moltrix/launcher/latest-{}-{}.json", updater::this_target(), updater::this_arch());
    const std::string feed = testkit::feed_document("1.4.0", server.url("/package"), signature);
    if (reply.body.empty()) reply.body = read_text(dir_ / "package");
    server.handle([feed_path, feed, reply](const testkit::SeenRequest& request) {
      if (request.target == feed_path) return testkit::Reply{.body = feed};
      if (request.target == "/package") return reply;
      return testkit::Reply{.status = 404};
    });
  }
  // The package download on a clock that stands still until the test moves it, and with no answer limit.
  void download_on_clock(std::chrono::seconds body_stall, std::stop_token stop = {}) {
    setup_.pinned_download = [clock = clock_, body_stall, stop] {
      return pinned_client_download(stop, {.answer_stall = net::kNoLimit, .body_stall = body_stall, .clock = clock});
    };
  }
  bool saved_left() const {
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      if (entry.path().filename().string().starts_with("cindervox-launcher.update")) return true;
    return false;
  }
  Events run() {
    testkit::FakeShell shell;
    self_update(shell, setup_);
    Events events;
    for (const auto& event : shell.events()) events.emplace_back(event.name, event.payload);
    return events;
  }

  testkit::TempDir dir_;
  testkit::ClearedSetting no_update_{"NO_SELF_UPDATE"};
  testkit::LogCapture log_;
  testkit::MinisignKeys keys_;
  fs::path program_ = dir_ / "cindervox-launcher";
  std::string original_;
  SelfUpdateSetup setup_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
  const Events updating_ = {{"launcher_updating", R"({"version":"1.4.0"})"}};
};

TEST_F(PinnedSelfUpdate, GoodSignatureReplacesTheProgram) {
  testkit::HttpsServer server;
  serve(server, testkit::minisign_sign(keys_, dir_ / "package"));
  Events expected = updating_;
  expected.emplace_back("launcher_updated", R"({"version":"1.4.0"})");
  EXPECT_EQ(run(), expected);
  EXPECT_EQ(read_text(program_), "new program");
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(PinnedSelfUpdate, ForeignSignatureLeavesTheProgram) {
  const auto foreign = testkit::make_minisign_keys(dir_.path(), "foreign");
  testkit::HttpsServer server;
  serve(server, testkit::minisign_sign(foreign, dir_ / "package"));
  EXPECT_EQ(run(), updating_);
  EXPECT_TRUE(read_text(program_) == original_);
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("launcher: self-update 1.4.0: package signature: ")) << lines[0];
}

TEST_F(PinnedSelfUpdate, APackageOnASlowLineTakesAsLongAsItNeeds) {
  // Fifty minutes pass while the package is half sent: far beyond 120 s, yet short of the stall limit of an
  // hour. A 200 MiB package at 64 KiB/s is the same case.
  std::string package(160 << 10, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  testkit::write_text(dir_ / "package", package);
  download_on_clock(std::chrono::seconds(3600));
  testkit::HttpsServer server;
  auto half = std::make_shared<testkit::Gate>();
  serve(server, testkit::minisign_sign(keys_, dir_ / "package"), {.hold = half, .hold_at = package.size() / 2});
  auto events = std::async(std::launch::async, [&] { return run(); });
  ASSERT_TRUE(half->wait_reached());
  // A minute at a time, so that the download's wait sees the clock move.
  for (int minute = 0; minute < 50; ++minute) {
    clock_->advance(1min);
    std::this_thread::sleep_for(1ms);
  }
  half->open();
  Events expected = updating_;
  expected.emplace_back("launcher_updated", R"({"version":"1.4.0"})");
  EXPECT_EQ(events.get(), expected);
  EXPECT_TRUE(read_text(program_) == package);
  EXPECT_TRUE(log_.lines().empty()) << log_.lines().front();
}

TEST_F(PinnedSelfUpdate, AStalledOrOversizedPackageOrAStopEndsTheDownload) {
  struct Case {
    std::string name;
    testkit::Reply reply;
    std::string error;  // what the log line has after the address
    bool stop = false;
  };
  const Case cases[] = {
      {"stalled",
       {.body = "new program", .hold = std::make_shared<testkit::Gate>(), .hold_at = 0},
       ": stall: no byte in 30 s after 0 bytes"},
      {"oversized",
       {.headers = {{"Content-Length", "268435457"}}, .body = "new program", .auto_length = false},
       ": response of 268435457 bytes exceeds 268435456 bytes"},
      {"stopped",
       {.body = "new program", .hold = std::make_shared<testkit::Gate>(), .hold_at = 4},
       ": cancelled",
       true},
  };
  for (const Case& c : cases) {
    std::stop_source stop;
    download_on_clock(c.stop ? std::chrono::seconds(3600) : std::chrono::seconds(30), stop.get_token());
    testkit::HttpsServer server;
    serve(server, testkit::minisign_sign(keys_, dir_ / "package"), c.reply);
    auto events = std::async(std::launch::async, [&] { return run(); });
    if (c.stop) {
      ASSERT_TRUE(c.reply.hold->wait_reached());
      stop.request_stop();
    } else {
      // Only a silent server is still waited for when the stall limit passes.
      clock_->advance_until([&] { return events.wait_for(0s) == std::future_status::ready; });
    }
    EXPECT_EQ(events.get(), updating_) << c.name;
    if (c.reply.hold) c.reply.hold->open();
    EXPECT_TRUE(read_text(program_) == original_) << c.name;
    EXPECT_FALSE(saved_left()) << c.name;
    const auto lines = log_.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with("launcher: self-update 1.4.0: download " + server.url("/package")))
        << lines.back();
    EXPECT_TRUE(lines.back().ends_with(c.error)) << c.name << ": " << lines.back();
  }
}

TEST_F(PinnedSelfUpdate, ServerWithoutThePinnedCertificateIsNeverAsked) {
  testkit::HttpsServer server({.cert = testkit::make_cert()});
  serve(server, testkit::minisign_sign(keys_, dir_ / "package"));
  EXPECT_TRUE(run().empty());
  EXPECT_TRUE(read_text(program_) == original_);
  EXPECT_TRUE(server.requests().empty());
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("launcher: self-update check: ")) << lines[0];
  EXPECT_NE(lines[0].find("certificate pin mismatch"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace cv::app
