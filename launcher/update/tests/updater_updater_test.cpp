/*
 * Runs the updater from configuration to installed program with real minisign signatures but a
 * fake network. Each test registers answers by URL in the FakeFetch, then calls build and check,
 * which asks the endpoints in order and yields an update, nothing or an error. Where there is an
 * update, download_and_install fetches the package, checks it against the signature from the feed
 * and replaces the program file. The fake also logs its requests, so the tests can prove what was
 * not asked.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>

#include "digest.hpp"
#include "fake_fetch.hpp"
#include "minisign_tool.hpp"
#include "testkit.hpp"

namespace cv::updater {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;

constexpr const char* kEndpointPath = "/moltrix/launcher/latest-{{target}}-{{arch}}.json";

// Counts any difference in the canonical text as an update, so an older release qualifies as much
// as a newer one. Only the same version, such as 1.3.2 against 1.3.2, gives none.
bool differs(const Version& current, const Release& release) {
  return to_string(current) != to_string(release.version);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testkit::make_minisign_keys(dir_.path(), "release");
    testkit::write_text(program_, "old program");
    testkit::write_text(dir_ / "package", kPackage);
    // The package must be on disk before this, since the signature is made from the file.
    signature_ = testkit::minisign_sign(keys_, dir_ / "package");
    // The configured key is the base64 of the whole public key file, not just of its key line.
    config_ = {{origin_ + kEndpointPath, mirror_ + kEndpointPath}, cv::base64(read_text(keys_.public_key))};
  }

  // Spells out the URL that kEndpointPath must expand to for this machine. If the two drift apart,
  // the fake has no answer at the requested URL.
  std::string feed_at(const std::string& host) const {
    return host + "/moltrix/launcher/latest-" + std::string(this_target()) + "-" + std::string(this_arch()) + ".json";
  }
  void serve_release(const std::string& host, const std::string& version, const std::string& signature) {
    fetch_.serve(feed_at(host), testkit::feed_document(version, package_url_, signature));
  }
  // Passes program_ explicitly, so an install replaces the file in the temporary folder. Without
  // it the target would be the running test binary.
  Updater build() const {
    auto updater = Updater::build(config_, "1.3.2", differs, fetch_.function(), fetch_.download(), program_);
    EXPECT_TRUE(updater) << updater.error().render();
    return std::move(*updater);
  }
  // Empty both when the check failed and when it found nothing; the failure is recorded here, and
  // callers assert on the result to stop.
  std::optional<Update> check_finds_update() const {
    auto update = build().check();
    EXPECT_TRUE(update) << update.error().render();
    EXPECT_TRUE(update && *update);
    return update ? std::move(*update) : std::nullopt;
  }

  static constexpr const char* kPackage = "new program";
  testkit::TempDir dir_;
  testkit::MinisignKeys keys_;
  // Initialised from dir_, which therefore has to be declared above it.
  fs::path program_ = dir_ / "cindervox-launcher";
  std::string signature_;
  std::string origin_ = "https://origin.test:8093";
  std::string mirror_ = "https://mirror.test:8093";
  std::string package_url_ = "https://origin.test:8093/moltrix/launcher/cindervox-launcher-1.4.0";
  UpdaterConfig config_;
  testkit::FakeFetch fetch_;
};

TEST_F(UpdaterTest, BuildRefusesAnUnusableConfiguration) {
  // The ASSERT leaves only this lambda, so the remaining cases still run after a failure.
  const auto refuses = [&](UpdaterConfig config, std::string_view current, std::string_view error) {
    auto updater = Updater::build(config, current, differs, fetch_.function(), fetch_.download(), program_);
    ASSERT_FALSE(updater) << error;
    EXPECT_NE(updater.error().render().find(error), std::string::npos) << updater.error().render();
  };
  refuses({{}, config_.public_key}, "1.3.2", "no update endpoint configured");
  refuses({{origin_ + kEndpointPath, "http://mirror.test:8093/x"}, config_.public_key}, "1.3.2",
          "update endpoint is not https");
  // Dropping four characters keeps the base64 well formed but loses the first three bytes of the
  // key file, so it is the decoded content that must be refused.
  refuses({config_.endpoints, config_.public_key.substr(4)}, "1.3.2", "update public key");
  refuses({config_.endpoints, cv::base64("not a key file")}, "1.3.2", "update public key");
  refuses(config_, "1.3", "invalid version");
  EXPECT_TRUE(fetch_.requests().empty());
}

TEST_F(UpdaterTest, DefaultProgramIsTheRunningOne) {
  EXPECT_TRUE(Updater::build(config_, "1.3.2", differs, fetch_.function(), fetch_.download()));
}

TEST_F(UpdaterTest, OriginAnswersFirstAndTheMirrorIsNotAsked) {
  serve_release(origin_, "1.4.0", signature_);
  // The mirror offers the higher version on purpose: the first readable feed wins, not the newest
  // release.
  serve_release(mirror_, "1.5.0", signature_);
  auto update = check_finds_update();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version(), "1.4.0");
  EXPECT_EQ(fetch_.requests(), (std::vector<std::pair<std::string, std::uint64_t>>{{feed_at(origin_), kFeedCap}}));
}

TEST_F(UpdaterTest, MirrorIsAskedWhenTheOriginFailsOrAnswersBadly) {
  for (const std::string& origin_answer :
       {std::string(), std::string("{\"version\":\"1.4.0\"}"), std::string("<html>")}) {
    // Clears the answers and the request log of the previous round, so urls() below lists this
    // round alone. An empty origin_answer stands for an origin that refuses the connection.
    fetch_ = {};
    if (!origin_answer.empty()) fetch_.serve(feed_at(origin_), origin_answer);
    serve_release(mirror_, "1.5.0", signature_);
    auto update = check_finds_update();
    ASSERT_TRUE(update) << origin_answer;
    EXPECT_EQ(update->version(), "1.5.0");
    EXPECT_EQ(fetch_.urls(), (std::vector<std::string>{feed_at(origin_), feed_at(mirror_)}));
  }
}

TEST_F(UpdaterTest, NoReadableFeedIsOneErrorNamingEachEndpoint) {
  fetch_.serve(feed_at(mirror_), "{}");
  auto update = build().check();
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error().render(), "no update feed could be read (" + feed_at(origin_) + ": connection refused; " +
                                         feed_at(mirror_) + ": missing field `version`)");
  EXPECT_EQ(fetch_.urls().size(), 2u);
}

TEST_F(UpdaterTest, OversizedFeedIsRefusedEvenWhenTheFetchIgnoresTheCap) {
  // One byte over the cap, 1048577 in all. The mirror serves nothing, so the check fails as a
  // whole and its error includes the origin's reason.
  fetch_.serve(feed_at(origin_), std::string(kFeedCap + 1, ' '));
  auto update = build().check();
  ASSERT_FALSE(update);
  EXPECT_NE(update.error().render().find("response exceeds 1048576 bytes"), std::string::npos);
}

TEST_F(UpdaterTest, ComparatorDecidesAndNoUpdateMeansNoDownload) {
  serve_release(origin_, "1.3.2", signature_);
  auto update = build().check();
  ASSERT_TRUE(update);
  // The outer result is a success and the inner optional is empty: being up to date is not an
  // error.
  EXPECT_FALSE(*update);
  EXPECT_EQ(fetch_.urls(), std::vector<std::string>{feed_at(origin_)});
}

TEST_F(UpdaterTest, GoodPackageReplacesTheProgram) {
  serve_release(origin_, "1.4.0", signature_);
  fetch_.serve(package_url_, kPackage);
  auto update = check_finds_update();
  ASSERT_TRUE(update);
  auto installed = update->download_and_install();
  ASSERT_TRUE(installed) << installed.error().render();
  EXPECT_EQ(read_text(program_), kPackage);
  EXPECT_EQ(fetch_.requests().back(), std::make_pair(package_url_, kPackageCap));
}

TEST_F(UpdaterTest, LegacySignatureIsAcceptedToo) {
  serve_release(origin_, "1.4.0", testkit::minisign_sign(keys_, dir_ / "package", testkit::SignMode::legacy));
  fetch_.serve(package_url_, kPackage);
  auto update = check_finds_update();
  ASSERT_TRUE(update);
  ASSERT_TRUE(update->download_and_install());
  EXPECT_EQ(read_text(program_), kPackage);
}

TEST_F(UpdaterTest, BadPackageLeavesTheProgramUntouched) {
  const auto foreign = testkit::make_minisign_keys(dir_.path(), "foreign");
  // Expected beginnings of the error text. The foreign case stops before the key id, which differs
  // with each generated key.
  const std::pair<std::string, std::string> cases[] = {
      {"tampered", "package signature: signature verification failed"},
      {"foreign", "package signature: signed with key "},
      {"missing", "download " + package_url_ + ": connection refused"},
  };
  for (const auto& [what, error] : cases) {
    fetch_ = {};
    serve_release(origin_, "1.4.0", what == "foreign" ? testkit::minisign_sign(foreign, dir_ / "package") : signature_);
    // The signature stays valid for the original package, so one extra byte must break it. The
    // missing case registers no package at all.
    if (what == "tampered") fetch_.serve(package_url_, std::string(kPackage) + "!");
    if (what == "foreign") fetch_.serve(package_url_, kPackage);
    auto update = check_finds_update();
    ASSERT_TRUE(update);
    auto installed = update->download_and_install();
    ASSERT_FALSE(installed) << what;
    EXPECT_TRUE(installed.error().render().starts_with(error)) << installed.error().render();
    EXPECT_EQ(read_text(program_), "old program") << what;
    // A failed install must also leave no partial download beside the program.
    for (const auto& entry : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("cindervox-launcher.update")) << entry.path();
  }
}

}  // namespace
}  // namespace cv::updater
