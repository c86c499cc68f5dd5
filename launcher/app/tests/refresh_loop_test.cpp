/*
 * Runs the loop that keeps remote data fresh and checks how long it pauses, when it skips a
 * refresh and when it tells the shell. The pauses are replaced by a callback that records the
 * interval and returns at once, so a test acts between two refreshes by changing the host or the
 * launcher there. Returning false from the callback ends the loop. Servers are local: either a
 * host serving one generated folder shared by the tests, or an address that refuses connections.
 */
#include "tasks/refresh_loop.hpp"

#include <gtest/gtest.h>

#include "build_hosts.hpp"
#include "fake_shell.hpp"
#include "log_capture.hpp"
#include "net/tls.hpp"
#include "ports.hpp"
#include "root_host.hpp"
#include "testkit.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<std::string, std::string>>;

const std::string kStableZst = "/stable/linux-x86_64/current.json.zst";
const std::string kStablePlain = "/stable/linux-x86_64/current.json";

class RefreshLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<testkit::TempDir>();
    testkit::run_genbuild(root_->path(), "--size 300K --channel stable --platform linux-x86_64 --threads 2");
  }
  static void TearDownTestSuite() { root_.reset(); }
  static const std::filesystem::path& root() { return root_->path(); }

  // The account API and the relay both point to a refused address, so the server status stays
  // offline whatever the build hosts do.
  std::shared_ptr<Launcher> make_launcher(std::vector<std::string> cdn) {
    auto client = *net::client();
    const std::string api = testkit::refused_base();
    return std::make_shared<Launcher>(net::Endpoints{api, std::move(cdn), api, "relay.example"}, client, client,
                                      dir_.path(), Settings::fresh());
  }

  // Runs the loop to its end; `on_wait` is called with the number of each pause (from 1) and says whether the
  // loop goes on.
  Events run(const std::shared_ptr<Launcher>& launcher, std::function<bool(int)> on_wait) {
    // The retry sleep returns at once, so attempts that fail cost no real time. The interval is
    // stored before on_wait is called, which makes the size of the list the number of the pause.
    RefreshLoopOptions options{
        .refresh = {.sleep = [](std::chrono::nanoseconds, std::stop_token) { return true; }, .health = health_},
        .wait =
            [&](std::chrono::nanoseconds interval, std::stop_token) {
              intervals_.push_back(interval);
              return on_wait(static_cast<int>(intervals_.size()));
            },
    };
    testkit::FakeShell shell;
    // Runs on the calling thread until on_wait returns false, so callbacks can change the launcher
    // and the test's locals without a lock.
    remote_refresh_loop(shell, launcher, {}, options);
    Events events;
    for (const auto& event : shell.events()) events.emplace_back(event.name, event.payload);
    return events;
  }

  testkit::ClearedSetting platform_{"PLATFORM"};
  testkit::LogCapture log_;
  testkit::TempDir dir_;
  net::HostHealth health_;
  std::vector<std::chrono::nanoseconds> intervals_;

 private:
  static inline std::unique_ptr<testkit::TempDir> root_;
};

TEST_F(RefreshLoop, OneRemoteEventAfterTheFirstRefreshEvenWhenNoServerAnswers) {
  auto launcher = make_launcher({testkit::refused_base(), testkit::refused_base()});
  const Events events = run(launcher, [](int n) { return n < 3; });
  EXPECT_EQ(events, (Events{{"remote", "null"}}));
  // Without an answer the loop knows of no channels, hence of no missing manifest, and keeps to
  // the minute.
  EXPECT_EQ(intervals_, (std::vector<std::chrono::nanoseconds>{60s, 60s, 60s}));
  EXPECT_FALSE(launcher->server_status.get().online);
}

TEST_F(RefreshLoop, TenSecondsWhileAManifestIsMissingThenAMinute) {
  testkit::RootHost host(root());
  host.answer(kStableZst, {.status = 500});
  host.answer(kStablePlain, {.status = 500});
  auto launcher = make_launcher({host.base()});
  // The first refresh fails for both forms, which gives 10 s. During that pause the plain form is
  // repaired while the compressed one still fails, so the second refresh succeeds through the
  // plain form and the pauses go back to 60 s.
  run(launcher, [&](int n) {
    if (n == 1) {
      EXPECT_TRUE(launcher->manifest_errors.get().contains("stable"));
      host.answer(kStablePlain, {.body = testkit::read_text(root() / "stable/linux-x86_64/current.json")});
    }
    return n < 3;
  });
  EXPECT_EQ(intervals_, (std::vector<std::chrono::nanoseconds>{10s, 60s, 60s}));
  EXPECT_TRUE(launcher->manifest_errors.get().empty());
  EXPECT_TRUE(launcher->manifests.get().contains("stable"));
}

TEST_F(RefreshLoop, NoRefreshWhileATaskOrTheGameRuns) {
  testkit::RootHost host(root());
  auto launcher = make_launcher({host.base()});
  std::vector<int> refreshes;  // channels.json requests seen at each pause
  // The task set at pause 1 suppresses the refreshes before pauses 2 and 3, so the count stays 1.
  // It is cleared at 3, giving 2 at pause 4. The game does the same for pause 5, and pause 6 sees
  // 3.
  const Events events = run(launcher, [&](int n) {
    refreshes.push_back(host.count("/channels.json"));
    if (n == 1) launcher->task_control.set(std::make_shared<Control>());
    if (n == 3) launcher->task_control.set(nullptr);
    if (n == 4) launcher->game_running = true;
    if (n == 5) launcher->game_running = false;
    return n < 6;
  });
  EXPECT_EQ(refreshes, (std::vector<int>{1, 1, 1, 2, 2, 3}));
  // A skipped refresh does not shorten or lengthen the pause.
  EXPECT_EQ(intervals_, std::vector<std::chrono::nanoseconds>(6, 60s));
  EXPECT_EQ(events, (Events{{"remote", "null"}}));
}

TEST_F(RefreshLoop, StopEndsTheLoopWithoutAnEventWhenTheFirstRefreshWasCut) {
  auto launcher = make_launcher({testkit::refused_base()});
  std::stop_source stop;
  // Requested before the loop starts, so its first refresh is cut. The loop must then leave by
  // itself, as this test passes no wait callback to end it.
  stop.request_stop();
  testkit::FakeShell shell;
  remote_refresh_loop(shell, launcher, stop.get_token(), {.refresh = {.health = health_}});
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(launcher->server_status.get().online);
}

}  // namespace
}  // namespace cv::app
