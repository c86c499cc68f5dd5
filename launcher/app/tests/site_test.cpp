/*
 * Checks which links resolve_site_url turns into a URL to open, and which of two error codes the
 * others get. A path is joined to the site base, while a full URL must name one of the two sites
 * over https. The base comes from a setting that may point to loopback, so the tests that depend
 * on it clear it first and set it only within a scope.
 */
#include "site.hpp"

#include <gtest/gtest.h>

#include "testkit.hpp"

namespace cv::app {
namespace {

using testkit::ClearedSetting;
using testkit::ScopedEnv;

// Puts both outcomes into one string, so that one table can cover links that open and links that
// are refused.
std::string open(std::string_view arg) {
  auto url = resolve_site_url(arg);
  return url ? *url : "error " + url.error();
}

TEST(SiteUrl, OnlyPagesOfTheSites) {
  ClearedSetting cleared("SITE_URL");
  // The slash and 511 letters make 512 characters, the longest path accepted here; one more is
  // refused.
  const std::string long_path = "/" + std::string(511, 'a');
  // Malformed links give bad-url; well-formed ones with another scheme, host or port give
  // url-not-allowed. Port 443 is the default for https and passes, 8443 does not. A trailing dot
  // or further labels make a different host. An @ before the host marks user data and is refused,
  // but after # it is part of the fragment, so that case fails on its host. Dot segments cannot
  // climb above the root: /a/../../b ends as /b.
  const std::pair<std::string, std::string> cases[] = {
      {"  /news?from=launcher  ", "https://moltrix.example/news?from=launcher"},
      {"https://moltrix.example/legal", "https://moltrix.example/legal"},
      {"https://cindervox.example/x", "https://cindervox.example/x"},
      {"https://MOLTRIX.example:443/a", "https://MOLTRIX.example:443/a"},
      {long_path, "https://moltrix.example" + long_path},
      {long_path + "a", "error bad-url"},
      {"", "error bad-url"},
      {"   ", "error bad-url"},
      {"//evil.example/x", "error bad-url"},
      {"/\\evil.example", "error bad-url"},
      {"news", "error bad-url"},
      {"news/today", "error bad-url"},
      {"https://evil.example/", "error url-not-allowed"},
      {"http://moltrix.example/", "error url-not-allowed"},
      {"https://moltrix.example:8443/", "error url-not-allowed"},
      {"/a&b", "error bad-url"},
      {"/a%20b", "error bad-url"},
      {"/~user", "error bad-url"},
      {"https://user@moltrix.example/", "error bad-url"},
      {"https://:pw@moltrix.example/", "error bad-url"},
      {"/новости", "error bad-url"},
      {"javascript:alert(1)", "error bad-url"},
      {"https://moltrix.example@evil.example/", "error bad-url"},
      {"https://evil.example\\@moltrix.example/", "error bad-url"},
      {"https://moltrix%2eexample/legal", "https://moltrix.example/legal"},
      {"https://moltrix.example./", "error url-not-allowed"},
      {"https://moltrix.example.evil.example/", "error url-not-allowed"},
      {"https://evil.example#@moltrix.example", "error url-not-allowed"},
      {"https://xn--e1afmkfd.example/", "error url-not-allowed"},
      {"wss://moltrix.example/", "error url-not-allowed"},
      {"/a/../../b", "https://moltrix.example/b"},
      {"/..%2f..%2fx", "error bad-url"},
  };
  for (const auto& [arg, expected] : cases) EXPECT_EQ(open(arg), expected) << arg;
}

TEST(SiteUrl, SiteSettingLimitedToTheSitesAndLoopback) {
  ClearedSetting cleared("SITE_URL");
  {
    // The spaces and the final slash are dropped, or joining "/news" would give a double slash.
    ScopedEnv site("MOLTRIX_SITE_URL", " http://localhost:8080/ ");
    EXPECT_EQ(site_base(), "http://localhost:8080");
    EXPECT_EQ(open("/news"), "http://localhost:8080/news");
    // A full URL of a site keeps its own host even when the base is moved.
    EXPECT_EQ(open("https://moltrix.example/legal"), "https://moltrix.example/legal");
  }
  // Each falls back to the default base. Plain http is taken for loopback only, and ftp not even
  // there.
  for (const char* ignored : {"http://moltrix.example", "https://user@moltrix.example", "https://evil.example",
                              "not a url", "ftp://127.0.0.1"}) {
    ScopedEnv site("MOLTRIX_SITE_URL", ignored);
    EXPECT_EQ(site_base(), "https://moltrix.example") << ignored;
  }
}

TEST(SiteUrl, UnsafeCharacters) {
  EXPECT_FALSE(has_unsafe_url_char(""));
  EXPECT_FALSE(has_unsafe_url_char("https://a.b/c?d=e#f_g-h"));
  // Stricter than URL syntax, which permits + and ~. The accented letter stands for bytes outside
  // ASCII.
  for (const char* text : {"a b", "a+b", "a~", "a\\b", "é", "a@b"}) EXPECT_TRUE(has_unsafe_url_char(text)) << text;
}

}  // namespace
}  // namespace cv::app
