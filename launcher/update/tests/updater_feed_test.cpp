/*
 * Checks how a feed document becomes a release and how a feed address is filled in. The fixture
 * makes a real minisign signature for each test, because parsing the feed also parses the
 * signature inside it. The tests feed JSON text to parse_feed and look at the fields or at the
 * error; nothing is downloaded and no signature is verified against a package.
 */
#include <gtest/gtest.h>


#include "digest.hpp"
#include "json.hpp"
#include "minisign_tool.hpp"
#include "testkit.hpp"
#include "updater/feed.hpp"

namespace cv::updater {
namespace {

class Feed : public ::testing::Test {
 protected:
  // The signature member carries the Base64 text of a whole signature file, so the tool's output
  // is encoded once more here.
  void SetUp() override {
    const auto keys = testkit::make_minisign_keys(dir_.path(), "release");
    testkit::write_text(dir_ / "package", "program");
    signature_ = cv::base64(testkit::minisign_sign(keys, dir_ / "package"));
  }
  std::string feed(json::Ordered doc) const { return json::to_text(doc); }

  testkit::TempDir dir_;
  std::string signature_;
};

// "notes" is the extra member that must not disturb the others. The version has both a pre-release
// and a build part, so the round trip through to_string covers all three sections.
TEST_F(Feed, ReadsTheReleaseAndIgnoresOtherMembers) {
  auto release = parse_feed(feed({{"version", "1.4.0-rc.1+b7"},
                                  {"notes", "Faster downloads"},
                                  {"url", "https://127.0.0.1:8093/moltrix/launcher/p"},
                                  {"signature", signature_}}));
  ASSERT_TRUE(release) << release.error().render();
  EXPECT_EQ(to_string(release->version), "1.4.0-rc.1+b7");
  EXPECT_EQ(release->url, "https://127.0.0.1:8093/moltrix/launcher/p");
  EXPECT_TRUE(release->signature.prehashed);
  EXPECT_TRUE(release->signature.trusted_comment.starts_with("timestamp:"));
}

TEST_F(Feed, BadDocumentsAreRefused) {
  const std::string url = "https://h/p";
  // Each document is paired with a piece of text its error must contain. The broken JSON has an
  // empty piece, which any message contains, so only the refusal counts there. The last document
  // is written as raw text to carry `version` twice.
  const std::pair<std::string, std::string> cases[] = {
      {"{", ""},
      {feed({{"url", url}, {"signature", signature_}}), "missing field `version`"},
      {feed({{"version", "1.4.0"}, {"signature", signature_}}), "missing field `url`"},
      {feed({{"version", "1.4.0"}, {"url", url}}), "missing field `signature`"},
      {feed({{"version", "v1.4"}, {"url", url}, {"signature", signature_}}), "invalid version"},
      {feed({{"version", 140}, {"url", url}, {"signature", signature_}}), "invalid type"},
      {feed({{"version", "1.4.0"}, {"url", "http://h/p"}, {"signature", signature_}}), "package url is not https"},
      {feed({{"version", "1.4.0"}, {"url", url}, {"signature", "not base64"}}), "malformed signature"},
      {feed({{"version", "1.4.0"}, {"url", url}, {"signature", cv::base64("untrusted comment: x\n")}}),
       "malformed signature file"},
      {"{\"version\":\"1.4.0\",\"version\":\"1.5.0\",\"url\":\"https://h/p\",\"signature\":\"" + signature_ + "\"}",
       "duplicate field `version`"},
  };
  for (const auto& [text, error] : cases) {
    auto release = parse_feed(text);
    ASSERT_FALSE(release) << text;
    // Searches for the piece anywhere in the message, since the reason may stand behind added
    // context.
    EXPECT_NE(release.error().render().find(error), std::string::npos) << release.error().render();
  }
}

// Both placeholders sit in one file name, and the port and path around them must come through
// unchanged.
TEST(FeedUrl, FillsTargetAndArch) {
  EXPECT_EQ(feed_url("https://o:8093/moltrix/launcher/latest-{{target}}-{{arch}}.json", "linux", "x86_64"),
            "https://o:8093/moltrix/launcher/latest-linux-x86_64.json");
#if defined(__linux__) && defined(__x86_64__)
  // The names are fixed only for this platform, hence the guard.
  EXPECT_EQ(this_target(), "linux");
  EXPECT_EQ(this_arch(), "x86_64");
#endif
}

}  // namespace
}  // namespace cv::updater
