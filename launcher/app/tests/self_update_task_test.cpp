#include <gtest/gtest.h>

#include "chunk.hpp"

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

  void serve(testkit::HttpsServer& server, const std::string& signature) {
    setup_.config.endpoints = {server.url("/moltrix/launcher/latest-{{target}}-{{arch}}.json")};
    const std::string feed_path =
        fmt::format("/moltrix/launcher/latest-{}-{}.json", updater::this_target(), updater::this_arch());
    const std::string feed = testkit::feed_document("1.4.0", server.url("/package"), signature);
    server.handle([feed_path, feed, package = read_text(dir_ / "package")](const testkit::SeenRequest& request) {
      if (request.target == feed_path) return testkit::Reply{.body = feed};
      if (request.target == "/package") return testkit::Reply{.body = package};
      return testkit::Reply{.status = 404};
    });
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
