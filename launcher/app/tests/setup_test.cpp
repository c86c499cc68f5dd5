/*
 * Runs setup_app against a fake shell and checks the window it asks for, the zoom it sets and the
 * background tasks it starts. Most tests build a Launcher in a temporary folder and pass it in
 * with a shell, a Runtime and a Recorder's tasks. The tasks run beside the test's own thread, so
 * their results are read only after a wait or once the runtime is gone. The last test goes through
 * app_main and lets the launcher's own tasks run against addresses that refuse connections.
 */
#include "setup.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_shell.hpp"
#include "ports.hpp"
#include "startup.hpp"
#include "testkit.hpp"

namespace cv::app {
namespace {

// One HTTP client fills both client parameters, and the settings are fresh ones, not read from the
// folder.
std::shared_ptr<Launcher> make_launcher(const std::filesystem::path& dir) {
  auto client = *net::client();
  return std::make_shared<Launcher>(net::Endpoints::defaults(), client, client, dir, Settings::fresh());
}

// Records which tasks ran, and with which state.
struct Recorder {
  // Guards both lists, which tasks may append to at the same time.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  // Kept only to compare addresses; never dereferenced.
  std::vector<Launcher*> given;

  // The task captures this, so the Recorder must outlive the runtime that runs it.
  BackgroundTask task(std::string name) {
    return [this, name](App&, std::shared_ptr<Launcher> launcher, std::stop_token) {
      std::lock_guard lock(mutex);
      ran.push_back(name);
      given.push_back(launcher.get());
      changed.notify_all();
    };
  }
  BackgroundTasks tasks() {
    return {task("legacy_cleanup"), task("system_info"), task("self_update"), task("refresh_loop")};
  }
  // True once that many tasks have recorded themselves, false after 10 seconds. The predicate is
  // tested before the first wait, so tasks that finished earlier are not missed.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return ran.size() >= count; });
  }
};

// A missing display, or a scale that is zero, negative, NaN or infinite, must leave the zoom at 1.
// Computing with the infinite scale would shrink the display to nothing and give the lower bound
// of 0.5 instead.
TEST(WindowZoom, FitsTheDisplayLessTheMarginWithinHalfAndOne) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::optional<Display> display;
    std::string window;
  };
  // The sizes follow from min(width / 1280, (height - 56) / 760) after division by the scale, held
  // between 0.5 and 1. For 2560x1600 at scale 2 that is 1280x800, so 744 / 760 = 0.978947 and a
  // window of 1253x744. At 1024x768 the width is the tighter side: 1024 / 1280 = 0.8, which gives
  // 1024x608. At 320x200 the lower bound decides.
  const Case cases[] = {
      {Display{2880, 1800, 2}, "1280x760"},  {Display{2560, 1600, 2}, "1253x744"},
      {Display{1366, 768, 1}, "1199x712"},   {Display{1280, 720, 1}, "1118x664"},
      {Display{1024, 768, 1}, "1024x608"},   {Display{800, 600, 1}, "800x475"},
      {Display{640, 480, 1}, "640x380"},     {Display{320, 200, 1}, "640x380"},
      {Display{1920, 900, 1}, "1280x760"},   {std::nullopt, "1280x760"},
      {Display{1280, 800, 0}, "1280x760"},   {Display{1280, 800, -1}, "1280x760"},
      {Display{1280, 800, nan}, "1280x760"}, {Display{1280, 800, inf}, "1280x760"},
      {Display{1280, nan, 1}, "1280x760"},  // the width alone decides
  };
  testkit::TempDir dir;
  auto launcher = make_launcher(dir.path());
  for (const Case& c : cases) {
    Recorder recorder;  // outlives the runtime, which waits for the tasks
    testkit::FakeShell shell;
    shell.display = c.display;
    Runtime runtime;
    App app{shell, runtime};
    ASSERT_TRUE(setup_app(app, launcher, recorder.tasks()));
    const std::string shown =
        c.display ? fmt::format("{}x{}@{}", c.display->width, c.display->height, c.display->scale) : "none";
    EXPECT_EQ(shell.calls().at(0), "create main " + c.window) << shown;
    // The page is zoomed only when the window is smaller than the design size.
    const double zoom = window_zoom(c.display);
    const auto calls = shell.calls();
    EXPECT_EQ(calls.size() == 2 ? calls[1] : "", zoom < 1 ? fmt::format("zoom {}", zoom) : "") << shown;
  }
  EXPECT_NEAR(window_zoom(Display{2560, 1600, 2}), 0.978947, 1e-6);
  EXPECT_NEAR(window_zoom(Display{1366, 768, 1}), 0.936842, 1e-6);
}

TEST(SetupApp, StartsTheFourTasksWithTheSharedState) {
  testkit::TempDir dir;
  auto launcher = make_launcher(dir.path());
  Recorder recorder;
  testkit::FakeShell shell;
  Runtime runtime;
  App app{shell, runtime};
  ASSERT_TRUE(setup_app(app, launcher, recorder.tasks()));
  // Once all four have recorded themselves nothing appends any more, so the lists can be read
  // below without the lock.
  ASSERT_TRUE(recorder.wait_for(4));
  std::vector<std::string> ran = recorder.ran;
  // The tasks run concurrently and may record themselves in any order.
  std::ranges::sort(ran);
  EXPECT_EQ(ran, (std::vector<std::string>{"legacy_cleanup", "refresh_loop", "self_update", "system_info"}));
  // Equal addresses show that the tasks share this very Launcher and not copies of it.
  EXPECT_EQ(recorder.given, std::vector<Launcher*>(4, launcher.get()));
}

TEST(SetupApp, NoTaskStartsWhenTheWindowCannotBeMade) {
  testkit::TempDir dir;
  auto launcher = make_launcher(dir.path());
  testkit::FakeShell shell;
  shell.fail_window = true;
  Recorder recorder;
  {
    Runtime runtime;
    App app{shell, runtime};
    auto made = setup_app(app, launcher, recorder.tasks());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().render(), "window creation failed");
    // The second failure has another cause: the shell works again, but no window is configured.
    app.windows.clear();
    shell.fail_window = false;
    made = setup_app(app, launcher, recorder.tasks());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().render(), "the configuration has no window");
  }  // the runtime has ended every task it had
  // Checked after the block because a task started by mistake might not have recorded itself any
  // earlier.
  EXPECT_TRUE(recorder.ran.empty());
  EXPECT_TRUE(shell.events().empty());
}

// The whole start without a display or a server: state, window, tasks, one "remote" event, the system probe's
// event, and the legacy cleanup's pass over an empty home.
TEST(SetupApp, HeadlessStartWithNoServerSendsOneRemoteEvent) {
  testkit::TempDir dir;
  testkit::ScopedEnv home("HOME", (dir / "home").string());
  testkit::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);  // the cleanup looks only in the temporary home
  testkit::ScopedEnv cdn("MOLTRIX_CDN", testkit::refused_base() + "," + testkit::refused_base());
  testkit::ScopedEnv api("MOLTRIX_API", testkit::refused_base());
  testkit::ScopedEnv no_update("MOLTRIX_NO_SELF_UPDATE", "");
  testkit::FakeShell shell;
  // Payloads of the events with this name, in the order they were sent.
  const auto named = [](const std::vector<testkit::FakeShell::Event>& events, std::string_view name) {
    std::vector<std::string> payloads;
    for (const auto& e : events)
      if (e.name == name) payloads.push_back(e.payload);
    return payloads;
  };
  const int code =
      app_main({.args = {"moltrix-launcher"}, .home = dir / "home"}, [&](std::shared_ptr<Launcher> l, Instance&) {
        Runtime runtime;
        App app{shell, runtime};
        BackgroundTasks tasks;
        // Only the pauses inside one refresh are skipped. The pause between refreshes stays real,
        // which keeps the count at one "remote" event.
        tasks.refresh_loop = [](App& app, std::shared_ptr<Launcher> launcher, std::stop_token stop) {
          const auto no_pause = [](std::chrono::nanoseconds, std::stop_token) { return true; };
          remote_refresh_loop(app.shell, std::move(launcher), stop, {.refresh = {.sleep = no_pause}});
        };
        if (!setup_app(app, l, tasks)) return 1;
        // Waits for the full set of four, since ending the runtime earlier could cut a task off
        // before its event.
        EXPECT_TRUE(shell.wait_events([&](const auto& events) {
          return !named(events, "remote").empty() && !named(events, "system").empty() &&
                 named(events, "legacy_cleanup").size() == 2;
        }));
        return 0;
      });  // the runtime stops the loop in its 60-second pause
  EXPECT_EQ(code, 0);
  const auto events = shell.events();
  EXPECT_EQ(named(events, "remote"), std::vector<std::string>{"null"});
  EXPECT_EQ(named(events, "system"), std::vector<std::string>{"null"});
  EXPECT_EQ(named(events, "legacy_cleanup"),
            (std::vector<std::string>{R"({"state":"running","freedBytes":0,"noticePending":false})",
                                      R"({"state":"done","freedBytes":0,"noticePending":false})"}));
  // One "remote", one "system" and two "legacy_cleanup" events; the total shows that nothing else
  // was sent.
  EXPECT_EQ(events.size(), 4u);
  EXPECT_EQ(shell.calls().at(0), "create main 1280x760");
}

}  // namespace
}  // namespace cv::app
