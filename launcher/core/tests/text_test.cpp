#include "text.hpp"

#include <gtest/gtest.h>

#include <tuple>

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

TEST(PrintableExcerpt, DropsControlsAndCutsAtCodePoints) {
  const std::string ellipsis = "\xE2\x80\xA6";
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + ellipsis},
      {"", 0, ""},
      {"a", 0, ellipsis},
      // Removed characters do not count towards the limit.
      {"a\nb\r\tc\x1b[0m\x7f", 6, "abc[0m"},
      {"a\xC2\x85"
       "b\xC2\xA0",
       9, "ab\xC2\xA0"},
      {"\xE2\x80\xAE"
       "cba\xE2\x81\xA6",
       9, "cba"},
      // Cut between code points, never inside one.
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9" + ellipsis},
      {"a\xFF\xE2\x82"
       "b",
       3, "a\xEF\xBF\xBD\xEF\xBF\xBD" + ellipsis},
  };
  for (const auto& [in, max, out] : cases) EXPECT_EQ(printable_excerpt(in, max), out) << in;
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
