/*
 * Runs the legacy cleanup task on the test's own thread, against a made-up home folder and process
 * list, and compares its events, final status and log lines. Each pass first sends "running" with
 * the totals the launcher holds, then "done", "blocked" or "idle" with the new ones. A blocked
 * pass leads to a pause and another try, and a pause that returns false ends the task. The options
 * replace the environment, the pause and the pass itself, so no test waits in real time.
 */
#include "tasks/legacy_cleanup_task.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "app_fixture.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using legacy_cleanup::CleanupEnv;
using legacy_cleanup::CleanupOutcome;
using legacy_cleanup::CleanupStatus;
using legacy_cleanup::MigrationState;

// Fits in 32 bits but lies far above the highest process id Linux gives out (4194304), so it
// cannot match a real process.
constexpr std::uint32_t kOldGamePid = 4'000'000'000;

// Member order matters: HOME points into the made-up home before the launcher fixture is built,
// and is restored only after that fixture is gone.
class CleanupTask : public ::testing::Test {
 protected:
  CleanupTask() {
    EXPECT_TRUE(legacy_cleanup::save_state_atomic(h_.env, {.configMigrated = true}));
    // Checks the two folders the task passes in, then gives it the made-up environment whatever
    // they are.
    options_.make_env = [this](const fs::path& state_dir, const fs::path& install_dir) {
      EXPECT_EQ(state_dir, f_.launcher->launcher_dir);
      EXPECT_EQ(install_dir, f_.dir / "games");
      return h_.env;
    };
    // Tests that expect a pause replace this. Returning false ends the task, so an unexpected
    // pause fails the test instead of repeating without end.
    options_.wait = [](std::chrono::nanoseconds, std::stop_token) {
      ADD_FAILURE() << "no pause expected";
      return false;
    };
  }

  // Runs the task to its end on this thread; the payloads of its events in order.
  std::vector<std::string> run() {
    // Returns only when the task has ended. The shell keeps its events, so a second run in the
    // same test also returns the payloads of the first.
    legacy_cleanup_task(f_.app, f_.launcher, stop_.get_token(), options_);
    std::vector<std::string> payloads;
    for (const auto& event : f_.shell.events()) {
      EXPECT_EQ(event.name, "legacy_cleanup");
      payloads.push_back(event.payload);
    }
    return payloads;
  }
  CleanupStatus status() const { return f_.launcher->cleanup_status.get(); }
  static std::string event(std::string_view state, std::uint64_t freed, bool notice) {
    return fmt::format(R"({{"state":"{}","freedBytes":{},"noticePending":{}}})", state, freed, notice);
  }

  testkit::LegacyHome h_;
  testkit::ScopedEnv home_{"HOME", h_.home.string()};
  testkit::LogCapture log_;
  testkit::AppFixture f_;
  std::stop_source stop_;
  LegacyCleanupOptions options_;
};

TEST_F(CleanupTask, APassTellsRunningThenDoneWithWhatItFreed) {
  h_.old_install(h_.old_root(), {{"a.pck", "0123456789"}}, "");
  // Measured before the run, which deletes the files: 10 bytes of a.pck plus the installed.json
  // that old_install wrote.
  const std::uint64_t freed = 10 + fs::file_size(h_.old_root() / ".cvl" / "installed.json");
  f_.launcher->cleanup_status.set({"idle", 0, false});
  EXPECT_EQ(run(), (std::vector<std::string>{event("running", 0, false), event("done", freed, true)}));
  EXPECT_EQ(status(), (CleanupStatus{"done", freed, true}));
  EXPECT_TRUE(legacy_cleanup::load_state(h_.env).done);
}

TEST_F(CleanupTask, AFinishedCleanupOnlyTellsItsStatus) {
  ASSERT_TRUE(legacy_cleanup::save_state_atomic(h_.env, {.done = true, .freedBytes = 9, .noticePending = true}));
  // Fails the test if it is called: a stored state with done set must be enough.
  options_.pass = [](const CleanupEnv&) -> Result<CleanupOutcome> {
    ADD_FAILURE() << "no pass expected";
    return fail("no pass");
  };
  EXPECT_EQ(run(), std::vector<std::string>{event("done", 9, true)});
  EXPECT_EQ(status(), (CleanupStatus{"done", 9, true}));

  ASSERT_TRUE(legacy_cleanup::acknowledge_notice(h_.env));
  // Only the last payload belongs to this run. Once the notice is acknowledged, the state shown
  // turns from done to idle, while the 9 freed bytes stay.
  EXPECT_EQ(run().back(), event("idle", 9, false));
  EXPECT_EQ(status(), (CleanupStatus{"idle", 9, false}));
}

TEST_F(CleanupTask, WhileTheOldGameRunsItTriesAgainEveryFiveSeconds) {
  h_.fake_process(kOldGamePid, "/opt/old/CINDERVOX.x86_64", "");
  int pauses = 0;
  options_.wait = [&](std::chrono::nanoseconds delay, std::stop_token) {
    EXPECT_EQ(delay, std::chrono::seconds(5));
    // Two pauses make three passes: the first two find the process, the third finds its folder
    // gone and finishes. Returning true asks for the next try.
    if (++pauses == 2) fs::remove_all(h_.env.proc_root / std::to_string(kOldGamePid));  // the game ends
    return true;
  };
  EXPECT_EQ(run(), (std::vector<std::string>{event("running", 0, false), event("blocked", 0, false),
                                             event("running", 0, false), event("blocked", 0, false),
                                             event("running", 0, false), event("done", 0, false)}));
  EXPECT_EQ(pauses, 2);
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "launcher: legacy cleanup blocked: CINDERVOX process is running",
                              "launcher: legacy cleanup blocked: CINDERVOX process is running",
                              "launcher: legacy cleanup complete roots=0 freed=0 bytes foreign_kept=0 notice=false",
                          }));
}

TEST_F(CleanupTask, StoppingDuringThePauseEndsTheTask) {
  h_.fake_process(kOldGamePid, "/opt/old/CINDERVOX.x86_64", "");
  // Totals unlike the stored ones show where each event takes its numbers: "running" repeats the
  // launcher's 3 and true, while "blocked" brings 0 and false from the pass.
  f_.launcher->cleanup_status.set({"idle", 3, true});
  options_.wait = [](std::chrono::nanoseconds, std::stop_token) { return false; };
  EXPECT_EQ(run(), (std::vector<std::string>{event("running", 3, true), event("blocked", 0, false)}));
  EXPECT_EQ(status(), (CleanupStatus{"blocked", 0, false}));
}

TEST_F(CleanupTask, AFailedPassIsLoggedAndShowsTheStoredTotals) {
  // The launcher's own status still has 0 and false, so the 7 and true in the "idle" event can
  // only come from the stored state.
  ASSERT_TRUE(legacy_cleanup::save_state_atomic(h_.env, {.freedBytes = 7, .noticePending = true}));
  options_.pass = [](const CleanupEnv&) -> Result<CleanupOutcome> {
    return fail(Error("Permission denied (os error 13)").context("save"));
  };
  EXPECT_EQ(run(), (std::vector<std::string>{event("running", 0, false), event("idle", 7, true)}));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"launcher: legacy cleanup failed: save: Permission denied (os error 13)"});
}

TEST_F(CleanupTask, APassThatDoesNotFinishLeavesTheStatusRunning) {
  // An exception, unlike a returned error, gets no closing event: the task catches and logs it,
  // and the status stays at "running".
  options_.pass = [](const CleanupEnv&) -> Result<CleanupOutcome> { throw std::runtime_error("boom"); };
  EXPECT_EQ(run(), std::vector<std::string>{event("running", 0, false)});
  EXPECT_EQ(status().state, "running");
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"launcher: legacy cleanup join error: boom"});
}

}  // namespace
}  // namespace cv::app
