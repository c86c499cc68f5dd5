#include "gtk_shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <thread>

#include "app_fixture.hpp"
#include "bridge.hpp"
#include "setup.hpp"
#include "test_assets.hpp"
#include "xvfb.hpp"

namespace cv::shell {
namespace {

using namespace std::chrono_literals;

// A real window on a virtual display, showing a small page from an embedded table, with the real dispatcher and
// shared state behind it. The main loop runs on the test's thread; a driver thread plays the page.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Xvfb::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb_.emplace(1366, 768);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  // Waits until `body` gives "true" in the page (a real page loads at its own pace).
  bool page_says(const std::string& body) {
    for (int i = 0; i < 200; ++i) {
      if (auto result = shell_->evaluate(body); result && *result == "true") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The page's answer as JSON text, or the failure's text.
  std::string js(const std::string& body) {
    auto result = shell_->evaluate(body);
    return result ? *result : "failed: " + result.error().render();
  }

  int run(const std::function<void()>& drive) {
    shell_.emplace(context_, fixture_.launcher->launcher_dir);
    app::App app{*shell_, *fixture_.runtime, [](app::Launcher&, std::stop_token) {}};
    shell_->on_command([&](std::string_view name, const json::Sorted& args, app::Reply reply) {
      return app::invoke_handler(app, fixture_.launcher, name, args, std::move(reply));
    });
    std::jthread driver([&] {
      drive();
      shell_->exit(7);
    });
    const app::BackgroundTasks no_tasks{[](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}, [](auto&&...) {}};
    return shell_->run([&] { return app::setup_app(app, fixture_.launcher, no_tasks); });
  }

  std::optional<testkit::Xvfb> xvfb_;
  TestAssets assets_{{
      {"/index.html",
       "<!doctype html><html><head><script src=\"page.js\"></script>"
       "<script>window.inlineRan = true;</script></head><body>page</body></html>"},
      {"/page.js", "window.pageLoaded = true;"},
  }};
  app::AppContext context_ =
      app::generated_context(assets_.table, app::window_icon_png(), {std::string(bridge_script())});
  testkit::AppFixture fixture_;
  std::optional<GtkShell> shell_;
};

TEST_F(Window, PageCommandsAndEventsGoThroughTheBridge) {
  const int code = run([&] {
    ASSERT_TRUE(page_says("return window.pageLoaded === true"));
    // The policy sent with the page keeps inline scripts out; the bridge was injected all the same.
    EXPECT_EQ(js("return window.inlineRan === undefined && typeof cvShell.invoke"), "\"function\"");
    EXPECT_EQ(shell_->monitors(), (std::vector<app::Display>{{1366, 768, 1}}));
    // The window was made 1199 x 712 for this display and the page zoomed to keep its design size.
    EXPECT_EQ(js("return Math.round(innerWidth / 10) * 10 + 'x' + Math.round(innerHeight / 10) * 10"), "\"1280x760\"");

    EXPECT_EQ(js("return (await cvShell.invoke('get_state', {newsRev: null})).launcherVersion"), "\"1.3.2\"");
    const auto refusal = [&](const std::string& call) {
      return js("try { await " + call + "; return 'answered'; } catch (e) { return e; }");
    };
    EXPECT_EQ(refusal("cvShell.invoke('set_channel', {channel: 'beta'})"), "\"bad channel\"");
    EXPECT_EQ(refusal("cvShell.invoke('no_such_command')"), "\"unknown command\"");
    EXPECT_EQ(refusal("cvShell.invoke('get_state', 5)"), "\"bad call\"");
    EXPECT_EQ(refusal("cvShell.invoke('window.set_title', {})"), "\"not allowed\"");
    EXPECT_EQ(js("try { await window.webkit.messageHandlers.cvShell.postMessage('not json'); } catch (e) { return "
                 "e.message; }"),
              "\"bad call\"");

    ASSERT_EQ(js("window.heard = new Promise(r => cvShell.listen('remote', r)); return 1"), "1");
    std::jthread([&] { EXPECT_TRUE(shell_->emit("remote", "null")); }).join();
    EXPECT_EQ(js("const e = await window.heard; return e.event + ' ' + JSON.stringify(e.payload)"), "\"remote null\"");

    // Navigation away from the application's own origin is refused; the page stays.
    ASSERT_EQ(js("location.href = 'https://example.invalid/'; return 1"), "1");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(js("return location.href"), "\"moltrix://app/index.html\"");
  });
  EXPECT_EQ(code, 7);
}

TEST_F(Window, FailedSetupEndsTheRunWith101) {
  shell_.emplace(context_, fixture_.launcher->launcher_dir);
  EXPECT_EQ(shell_->run([] { return Status(fail("window creation failed")); }), 101);
}

}  // namespace
}  // namespace cv::shell
