/*
 * Checks what a request path is answered with from a table of embedded assets, and which commands
 * and addresses count as the application's own. The serving tests build a context with
 * generated_context from a small table and scripts to inject, then compare what serve_asset
 * returns for a path. The last two tests need no assets: one asks the generated grant about window
 * and command pairs, the other passes addresses to is_own_origin.
 */
#include "serve.hpp"

#include <gtest/gtest.h>

#include "gtk_shell.hpp"
#include "test_assets.hpp"

namespace cv::shell {
namespace {

TEST(ServeAsset, PathsFallBackToThePageAndCarryTheirTypes) {
  TestAssets assets({{"/index.html", "<p>page</p>"},
                     {"/art/logo.svg", "<svg/>"},
                     {"/art/news_a.webp", "RIFF"},
                     {"/fonts/a.ttf", "font"},
                     {"/launcher.js", "js"},
                     {"/launcher.css", "css"},
                     {"/about.html", "about"}});
  const app::AppContext context = app::generated_context(assets.table, {}, {"one();", "two();"});
  struct Case {
    std::string path, body, type;
  };
  // "/about" finds "/about.html", and "/art%2Flogo.svg/" matches only once %2F is decoded and the
  // final slash dropped. "/news" and "/art/" name no asset, so they get the index page with status
  // 200, not an error.
  const Case cases[] = {
      {"/", "<p>page</p>", "text/html; charset=utf-8"},
      {"", "<p>page</p>", "text/html; charset=utf-8"},
      {"/news", "<p>page</p>", "text/html; charset=utf-8"},
      {"/art/", "<p>page</p>", "text/html; charset=utf-8"},
      {"/about", "about", "text/html; charset=utf-8"},
      {"/art/logo.svg", "<svg/>", "image/svg+xml"},
      {"/art%2Flogo.svg/", "<svg/>", "image/svg+xml"},
      {"/art/news_a.webp", "RIFF", "image/webp"},
      {"/fonts/a.ttf", "font", "font/ttf"},
      {"/launcher.js", "js", "text/javascript; charset=utf-8"},
      {"/launcher.css", "css", "text/css; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const Served served = serve_asset(context, c.path);
    EXPECT_EQ(served.status, 200) << c.path;
    EXPECT_EQ(served.body, c.body) << c.path;
    EXPECT_EQ(served.content_type, c.type) << c.path;
    // The policy goes with HTML answers only, which includes paths that fell back to the index
    // page.
    EXPECT_EQ(served.content_security_policy.has_value(), c.type.starts_with("text/html")) << c.path;
  }
}

TEST(ServeAsset, PagePolicyNamesTheInjectedScripts) {
  TestAssets assets(std::map<std::string, std::string>{{"/index.html", "page"}});
  const app::AppContext context = app::generated_context(assets.table, {}, {"one();", "two();"});
  ASSERT_EQ(context.injected_script_hashes.size(), 2u);
  // printf 'one();' | openssl dgst -sha256 -binary | base64
  EXPECT_EQ(context.injected_script_hashes[0], "'sha256-0+WO/BLOFX4yaxuOgr4enhLoCeodx+iRke4LxGBVui8='");
  // Compared as a whole, so an added source or a changed order fails here. 'self' alone would
  // block inline scripts; the hashes admit exactly these two.
  EXPECT_EQ(serve_asset(context, "/").content_security_policy,
            "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self'; "
            "script-src 'self' " +
                context.injected_script_hashes[0] + " " + context.injected_script_hashes[1]);
}

TEST(ServeAsset, BrokenStreamOrNoPageIs500WithTheError) {
  const std::string garbage = "\xff\xff\xff\xff";
  // These bytes are no valid brotli stream; the decoder's error must reach the body as plain text.
  const app::Asset broken[] = {{"/index.html", garbage}};
  const Served served = serve_asset(app::generated_context(broken, {}, {}), "/");
  EXPECT_EQ(served.status, 500);
  EXPECT_EQ(served.content_type, "text/plain; charset=utf-8");
  EXPECT_TRUE(served.body.starts_with("brotli: ")) << served.body;

  const app::Asset truncated[] = {{"/index.html", std::string_view(brotli_pack(std::string(5000, 'x'))).substr(0, 4)}};
  EXPECT_EQ(serve_asset(app::generated_context(truncated, {}, {}), "/").status, 500);
  // With an empty table even the fallback page is absent, which is also a 500.
  EXPECT_EQ(serve_asset(app::generated_context({}, {}, {}), "/").status, 500);
}

TEST(Grant, OnlyListedShellCommandsFromTheMainWindow) {
  // Window and command must both match: "window.close" is granted to "main" but refused to
  // "other".
  const app::Grant grant = app::generated_context({}, {}, {}).config.grant;
  EXPECT_TRUE(grant.allows("main", "window.minimize"));
  EXPECT_TRUE(grant.allows("main", "window.close"));
  EXPECT_TRUE(grant.allows("main", "window.start_dragging"));
  EXPECT_FALSE(grant.allows("main", "window.set_title"));
  EXPECT_FALSE(grant.allows("other", "window.close"));
}

TEST(OwnOrigin, OnlyTheApplicationsSchemeAndHost) {
  EXPECT_TRUE(is_own_origin("moltrix://app/index.html"));
  EXPECT_TRUE(is_own_origin("moltrix://app/"));
  for (const char* uri : {"moltrix://app.example/", "moltrix://appx/", "https://app/", "moltrix://app", "about:blank",
                          "file:///etc/passwd", "MOLTRIX://app/"})
    EXPECT_FALSE(is_own_origin(uri)) << uri;
}

}  // namespace
}  // namespace cv::shell
