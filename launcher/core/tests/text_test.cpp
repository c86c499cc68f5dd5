#include "text.hpp"

#include <gtest/gtest.h>

#include "error.hpp"

namespace cv {
namespace {

TEST(Utf8Lossy, ReplacesEachMaximalSubpart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      // A truncated three-byte sequence is one maximal subpart: one replacement.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      // Surrogates and overlongs: each byte its own replacement.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(utf8_lossy(in), out);
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(WhiteSpace, TrimAndSplitUseUnicodeWhiteSpace) {
  EXPECT_EQ(trim_ws("\xC2\xA0 \t x y\xE3\x80\x80\n"), "x y");
  EXPECT_EQ(trim_ws("\xE2\x80\x8B"
                    "x"),
            "\xE2\x80\x8B"
            "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_ws(" \xFF "), "\xFF");
  EXPECT_EQ(trim_ws("   "), "");
  EXPECT_EQ(split_ws("  a\xE2\x80\x83"
                     "bc\t\td "),
            (std::vector<std::string_view>{"a", "bc", "d"}));
}

TEST(Replace, LeftToRightWithoutOverlap) {
  EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replace_all("xaaay", "aa", "<>"), "x<>ay");
  EXPECT_EQ(trim_trailing_slashes("a///"), "a");
}

TEST(ErrorChain, RendersOutermostFirstAndKeepsKinds) {
  Error e = Error("connection refused", ErrorKind::connect).context("GET x").context("fetch channels");
  EXPECT_EQ(e.render(), "fetch channels: GET x: connection refused");
  EXPECT_TRUE(e.has_kind(ErrorKind::connect));
  EXPECT_FALSE(e.code());
  EXPECT_EQ(Error::with_code("cancelled").context("install").code(), "cancelled");
  EXPECT_EQ(os_error(ENOSPC).code(), "disk-full");
}

}  // namespace
}  // namespace cv
