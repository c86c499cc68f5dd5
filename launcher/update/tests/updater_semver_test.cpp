/*
 * Pins down which texts parse_version accepts and how it splits them. A valid version must survive
 * the round trip through to_string, and a malformed one must come back as an error that says
 * "invalid version".
 */
#include <gtest/gtest.h>

#include "updater/semver.hpp"

namespace cv::updater {
namespace {

TEST(Semver, ValidVersionsKeepTheirCanonicalText) {
  for (std::string_view text :
       {"0.0.0", "1.3.2", "10.20.30", "1.3.2-rc.1", "1.3.2-0.3.7", "1.3.2-x-y.7z", "1.3.2+build.5", "1.3.2+001",
        "1.3.2-alpha+sha.5114f85", "1.3.2--+-", "18446744073709551615.0.0"}) {
    auto version = parse_version(text);
    ASSERT_TRUE(version) << text << ": " << version.error().render();
    EXPECT_EQ(to_string(*version), text);
  }
}

TEST(Semver, Fields) {
  auto version = parse_version("1.3.2-rc.1+b-7.x");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->major, 1u);
  EXPECT_EQ(version->minor, 3u);
  EXPECT_EQ(version->patch, 2u);
  EXPECT_EQ(version->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(version->build, (std::vector<std::string>{"b-7", "x"}));
}

TEST(Semver, InvalidVersionsAreRefused) {
  // 18446744073709551616 is 2^64, one more than the largest major in the valid list, so overflow
  // must be refused, not wrapped. 1.3.2-01 fails although 1.3.2+001 passes: numeric pre-release
  // identifiers take no leading zero.
  for (std::string_view text :
       {"", "1", "1.3", "1.3.2.4", "v1.3.2", " 1.3.2", "1.3.2 ", "01.3.2", "1.03.2", "1.3.02", "1.3.2-", "1.3.2+",
        "1.3.2-rc..1", "1.3.2-01", "1.3.2-rc_1", "1.3.2+b+c", "1.-3.2", "18446744073709551616.0.0", "1.3.2-é"}) {
    auto version = parse_version(text);
    ASSERT_FALSE(version) << text;
    EXPECT_TRUE(version.error().render().starts_with("invalid version")) << version.error().render();
  }
}

}  // namespace
}  // namespace cv::updater
