#include "gtk_shell.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "bridge.hpp"
#include "clock.hpp"
#include "gl_probe.hpp"
#include "log_capture.hpp"
#include "setup.hpp"
#include "test_assets.hpp"
#include "xvfb.hpp"

// Last: Xlib defines names that other headers use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#undef Status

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
    before_gtk();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  // Prepares the display before GTK connects to it.
  virtual void before_gtk() {}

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

  // Runs `work` on the main loop and waits for it: GTK is used on its thread only.
  static void on_main(const std::function<void()>& work) {
    std::promise<void> done;
    auto job = [&] {
      work();
      done.set_value();
    };
    g_idle_add(
        [](gpointer data) {
          (*static_cast<decltype(job)*>(data))();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.get_future().get();
  }

  // Kills the page's process once the page is marked; false when there is none.
  bool crash_page() {
    std::vector<int> pages;
    const bool one = testkit::eventually([&] {
      pages = testkit::child_processes(::getpid(), "WebKitWebProces");
      return pages.size() == 1;
    });
    if (!one || js("window.marked = true; return 1") != "1") return false;
    return ::kill(pages.front(), SIGKILL) == 0;
  }
  // True once an unmarked page has loaded in a new process.
  bool crash_page_and_see_it_back() {
    return crash_page() && page_says("return window.pageLoaded === true && window.marked === undefined");
  }

  // The launcher's own window (on the main thread).
  static GtkWindow* main_window() {
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
      if (GTK_IS_BIN(w->data) && WEBKIT_IS_WEB_VIEW(gtk_bin_get_child(GTK_BIN(w->data)))) found = GTK_WINDOW(w->data);
    g_list_free(windows);
    return found;
  }

  // The message the shell shows once the page's process ends too often; null until it shows.
  static GtkDialog* shown_message() {
    GtkDialog* found = nullptr;
    on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_DIALOG(w->data);
      g_list_free(windows);
    });
    return found;
  }

  // `drive` plays the page on a thread of its own; the run ends after it, or earlier when it ends the run itself.
  int run(const std::function<void()>& drive, bool ends_itself = false) {
    shell_.emplace(context_, fixture_.launcher->launcher_dir, clock_);
    app::App app{*shell_, *fixture_.runtime, [](app::Launcher&, std::stop_token) {}};
    shell_->on_command([&](std::string_view name, const json::Sorted& args, app::Reply reply) {
      return app::invoke_handler(app, fixture_.launcher, name, args, std::move(reply));
    });
    std::jthread driver([&] {
      drive();
      if (!ends_itself) shell_->exit(7);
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
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>();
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
    std::jthread([&] { shell_->emit("remote", "null"); }).join();
    EXPECT_EQ(js("const e = await window.heard; return e.event + ' ' + JSON.stringify(e.payload)"), "\"remote null\"");

    // Navigation away from the application's own origin is refused; the page stays.
    ASSERT_EQ(js("location.href = 'https://example.invalid/'; return 1"), "1");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(js("return location.href"), "\"moltrix://app/index.html\"");
  });
  EXPECT_EQ(code, 7);
}

TEST_F(Window, APageWhoseProcessEndsIsLoadedAgainUntilItEndsTooOftenThenARestartIsOffered) {
  testkit::LogCapture log;
  const int code = run(
      [&] {
        ASSERT_TRUE(page_says("return window.pageLoaded === true"));
        ASSERT_TRUE(crash_page_and_see_it_back());
        EXPECT_TRUE(log.contains("launcher: page process crashed; loading the page again"));
        // The first end has left the window by now; these two alone are not too many.
        clock_->advance(kPageCrashWindow);
        ASSERT_TRUE(crash_page_and_see_it_back());
        ASSERT_TRUE(crash_page_and_see_it_back());
        EXPECT_FALSE(shown_message());
        EXPECT_FALSE(log.contains("offering a restart"));

        ASSERT_TRUE(crash_page());
        GtkDialog* message = nullptr;
        ASSERT_TRUE(testkit::eventually([&] { return (message = shown_message()) != nullptr; }));
        EXPECT_TRUE(log.contains("launcher: page process crashed 3 times within a minute; offering a restart"));
        on_main([&] { gtk_dialog_response(message, GTK_RESPONSE_ACCEPT); });
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(shell_->restart_requested());
}

TEST_F(Window, ClosingTheMessageAboutThePageQuits) {
  const int code = run(
      [&] {
        ASSERT_TRUE(page_says("return window.pageLoaded === true"));
        ASSERT_TRUE(crash_page_and_see_it_back());
        ASSERT_TRUE(crash_page_and_see_it_back());
        ASSERT_TRUE(crash_page());
        GtkDialog* message = nullptr;
        ASSERT_TRUE(testkit::eventually([&] { return (message = shown_message()) != nullptr; }));
        on_main([&] { gtk_window_close(GTK_WINDOW(message)); });
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(shell_->restart_requested());
}

// Over a running game the window is hidden; the message waits for the window to come back.
TEST_F(Window, TheMessageAboutThePageWaitsWhileTheWindowIsHidden) {
  testkit::LogCapture log;
  const int code = run(
      [&] {
        ASSERT_TRUE(page_says("return window.pageLoaded === true"));
        shell_->hide_window();
        ASSERT_TRUE(crash_page_and_see_it_back());
        ASSERT_TRUE(crash_page_and_see_it_back());
        ASSERT_TRUE(crash_page());
        ASSERT_TRUE(testkit::eventually([&] { return log.contains("offering a restart"); }));
        EXPECT_FALSE(shown_message());
        shell_->show_window();
        GtkDialog* message = nullptr;
        ASSERT_TRUE(testkit::eventually([&] { return (message = shown_message()) != nullptr; }));
        on_main([&] { gtk_dialog_response(message, GTK_RESPONSE_CLOSE); });
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(shell_->restart_requested());
}

// How the window went out of the player's sight, and came back: the launcher hid it over a game that then crashed;
// the player minimised it; another program unmapped it. A window manager that marks minimised windows hidden (as
// most desktops' do) may keep a minimised window mapped; without one, GTK takes an unmap for minimising.
struct Away {
  const char* name;
  enum { kHiddenOverAGame, kMinimised, kUnmapped } how;
  bool window_manager;
};

class WindowAway : public Window, public ::testing::WithParamInterface<Away> {
 protected:
  void before_gtk() override {
    if (GetParam().window_manager) announce_window_manager();
  }
  void TearDown() override {
    if (x_) XCloseDisplay(x_);
  }

  // The display as other programs see it, on a connection of the test's own.
  ::Display* x() {
    if (!x_) x_ = XOpenDisplay(nullptr);
    return x_;
  }
  // What such a window manager leaves on the display for GTK to see that it runs.
  void announce_window_manager() {
    const ::Window root = DefaultRootWindow(x());
    ::Window check = XCreateSimpleWindow(x(), root, 0, 0, 1, 1, 0, 0, 0);
    const Atom check_name = XInternAtom(x(), "_NET_SUPPORTING_WM_CHECK", False);
    for (::Window on : {root, check})
      XChangeProperty(x(), on, check_name, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
    Atom supported[] = {XInternAtom(x(), "_NET_WM_STATE", False), XInternAtom(x(), "_NET_WM_STATE_HIDDEN", False)};
    XChangeProperty(x(), root, XInternAtom(x(), "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(supported), 2);
    XSync(x(), False);
  }
  static ::Window xid_of(GtkWidget* widget) { return gdk_x11_window_get_xid(gtk_widget_get_window(widget)); }

  // Takes the window out of the player's sight, or brings it back.
  void set_away(::Window main, bool away) {
    switch (GetParam().how) {
      case Away::kHiddenOverAGame:
        if (away) return shell_->hide_window();
        // As the launcher brings its window back after a crashed game.
        shell_->show_window();
        shell_->unminimize_window();
        return shell_->focus_window();
      case Away::kMinimised: {
        Atom hidden = XInternAtom(x(), "_NET_WM_STATE_HIDDEN", False);
        XChangeProperty(x(), main, XInternAtom(x(), "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&hidden), away ? 1 : 0);
        break;
      }
      case Away::kUnmapped:
        away ? XUnmapWindow(x(), main) : XMapWindow(x(), main);
        break;
    }
    XSync(x(), False);
  }

  // Once GTK has handled what the display told it so far and the display has done what GTK asked.
  static void settle() {
    on_main([] { gdk_display_sync(gdk_display_get_default()); });
    on_main([] { gdk_display_sync(gdk_display_get_default()); });
  }

  bool viewable(::Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x(), window, &attributes) && attributes.map_state == IsViewable;
  }
  // Whether `upper` is higher than `lower` in the stack of top-level windows.
  bool above(::Window upper, ::Window lower) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x(), DefaultRootWindow(x()), &root, &parent, &children, &count)) return false;
    const std::vector<::Window> order(children, children + count);  // from the bottom up
    XFree(children);
    const auto at = [&](::Window w) { return std::find(order.begin(), order.end(), w) - order.begin(); };
    return at(upper) > at(lower) && at(upper) < static_cast<long>(order.size());
  }

  ::Display* x_ = nullptr;
};

TEST_P(WindowAway, TheMessageAboutThePageWaitsUntilTheWindowIsSeenAndThenStandsOverIt) {
  testkit::LogCapture log;
  const int code = run([&] {
    ASSERT_TRUE(page_says("return window.pageLoaded === true"));
    ::Window main = 0;
    on_main([&] { main = xid_of(GTK_WIDGET(main_window())); });
    ASSERT_TRUE(x());
    set_away(main, true);
    settle();
    ASSERT_TRUE(crash_page_and_see_it_back());
    ASSERT_TRUE(crash_page_and_see_it_back());
    ASSERT_TRUE(crash_page());
    ASSERT_TRUE(testkit::eventually([&] { return log.contains("offering a restart"); }));
    EXPECT_FALSE(shown_message());

    set_away(main, false);
    ::Window message = 0;
    ASSERT_TRUE(testkit::eventually([&] {
      if (GtkDialog* shown = shown_message()) on_main([&] { message = xid_of(GTK_WIDGET(shown)); });
      return message && viewable(message);
    }));
    settle();
    EXPECT_TRUE(viewable(main));
    ::Window parent = 0;
    EXPECT_TRUE(XGetTransientForHint(x(), message, &parent));
    EXPECT_EQ(parent, main);
    EXPECT_TRUE(above(message, main)) << "the message is under its window";
    // Another start of the launcher brings the window forward; its message stays over it.
    shell_->focus_window();
    settle();
    EXPECT_TRUE(above(message, main)) << "the window came forward over its message";
  });
  EXPECT_EQ(code, 7);
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowAway,
                         ::testing::Values(Away{"HiddenOverAGame", Away::kHiddenOverAGame, false},
                                           Away{"MinimisedAndKeptMapped", Away::kMinimised, true},
                                           Away{"UnmappedFromOutside", Away::kUnmapped, false},
                                           Away{"UnmappedUnderAWindowManager", Away::kUnmapped, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Until the web view first paints, which takes seconds on a slow machine, the window shows its own background:
// the page's colour, not the theme's light one.
TEST_F(Window, WearsThePagesColourBeforeThePagePaints) {
  GdkRGBA* seen = nullptr;
  run([&] {
    ASSERT_TRUE(page_says("return window.pageLoaded === true"));
    on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (!GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
          gtk_style_context_get(gtk_widget_get_style_context(GTK_WIDGET(w->data)), GTK_STATE_FLAG_NORMAL,
                                "background-color", &seen, nullptr);
      g_list_free(windows);
    });
  });
  ASSERT_NE(seen, nullptr);
  const auto& page = context_.config.windows.front().background;
  EXPECT_EQ(std::lround(seen->red * 255), int{page[0]});
  EXPECT_EQ(std::lround(seen->green * 255), int{page[1]});
  EXPECT_EQ(std::lround(seen->blue * 255), int{page[2]});
  gdk_rgba_free(seen);
}

// The virtual display's OpenGL runs in software, where compositing the page would cost a core; the page's timers
// rely on the page knowing when the window is hidden.
TEST_F(Window, OnSoftwareOpenGLThePageDrawsWithoutCompositingAndKnowsWhenTheWindowIsHidden) {
  testkit::LogCapture log;
  WebKitHardwareAccelerationPolicy policy = WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
  run([&] {
    ASSERT_TRUE(page_says("return window.pageLoaded === true"));
    on_main([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next)
        if (GtkWidget* child = GTK_IS_BIN(w->data) ? gtk_bin_get_child(GTK_BIN(w->data)) : nullptr;
            child && WEBKIT_IS_WEB_VIEW(child))
          policy =
              webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(child)));
      g_list_free(windows);
    });
    shell_->hide_window();
    EXPECT_TRUE(page_says("return document.visibilityState === 'hidden'"));
    shell_->show_window();
    EXPECT_TRUE(page_says("return document.visibilityState === 'visible'"));
  });
  EXPECT_EQ(policy, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  EXPECT_TRUE(log.contains("; the page draws without compositing"));
}

// Keys typed when the window comes forward reach the field the page focused, without a click first, even when the
// web view had lost the window's focus meanwhile.
TEST_F(Window, WhenTheWindowComesForwardThePageHasTheKeyboardWithItsOwnFocus) {
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"shown",
       [&] {
         shell_->hide_window();
         on_main([&] { gtk_window_set_focus(main_window(), nullptr); });
         shell_->show_window();
       }},
      {"presented",
       [&] {
         on_main([&] { gtk_window_set_focus(main_window(), nullptr); });
         shell_->focus_window();
       }},
  };
  run([&] {
    ASSERT_TRUE(page_says("return window.pageLoaded === true"));
    ASSERT_EQ(js("document.body.innerHTML = '<input id=first><input id=name>'; "
                 "document.getElementById('name').focus(); return 1"),
              "1");
    for (const auto& [how, bring_forward] : cases) {
      bring_forward();
      bool view_has_focus = false;
      on_main(
          [&] { view_has_focus = gtk_window_get_focus(main_window()) == gtk_bin_get_child(GTK_BIN(main_window())); });
      EXPECT_TRUE(view_has_focus) << how;
      EXPECT_TRUE(page_says("return document.hasFocus() && document.activeElement.id === 'name'")) << how;
    }
  });
}

TEST(GlRenderer, SoftwareRasterisersAreToldFromGraphicsCards) {
  const std::pair<std::string_view, bool> cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"zink Vulkan 1.3(llvmpipe (LLVM 15.0.6, 256 bits) (MESA_LLVMPIPE))", true},
      {"D3D12 (Microsoft Basic Render Driver)", true},
      {"", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl (Intel(R) Iris(R) Xe Graphics)", false},
  };
  for (const auto& [renderer, software] : cases) EXPECT_EQ(is_software_renderer(renderer), software) << renderer;
}

TEST_F(Window, FailedSetupEndsTheRunWith101) {
  shell_.emplace(context_, fixture_.launcher->launcher_dir);
  EXPECT_EQ(shell_->run([] { return Status(fail("window creation failed")); }), 101);
}

}  // namespace
}  // namespace cv::shell
