/*
 * Runs the install commands through the fixture's call and follows each task by the events the
 * fake shell collects. An accepted command answers null at once; its task then works in the
 * background and ends with a "task_done" event that carries a result, an error code or a cancelled
 * mark. A refused command answers with an error and starts no task. The launcher's task_control is
 * the slot that a running task fills, and it must be empty before the next start. The InstallTask
 * tests download a generated build from local nginx hosts, while the last tests call the error
 * mapping and the progress throttle directly.
 */
#include "tasks/install_tasks.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_fixture.hpp"
#include "build_hosts.hpp"
#include "install/index.hpp"
#include "install/lock.hpp"
#include "log_capture.hpp"
#include "ntfs_mount.hpp"

namespace cv::app {
namespace {

using namespace std::chrono_literals;
using testkit::AppFixture;

// Flattens an answer to one string, so a test can compare success ("null") and refusal ("error
// busy") in the same way.
std::string outcome(const Answer& a) { return a ? json::to_text(*a) : "error " + a.error(); }

// A launcher whose refresh hands it the generated build's manifest, served by real nginx hosts.
class InstallTask : public ::testing::Test {
 protected:
  // The order is fixed: the hosts serve the folder that genbuild fills, and the fixture needs the
  // hosts' addresses when it is built.
  void SetUp() override {
    testkit::run_genbuild(root_.path(), "--size 3M --channel playtest --platform linux-x86_64");
    hosts_ = std::make_unique<testkit::NginxHosts>(root_.path(), 2);
    f_ = std::make_unique<AppFixture>(net::Endpoints{.cdn = hosts_->bases()});
    // Reads current.json anew at each refresh, so running genbuild again publishes a newer build
    // to the next task. If the file does not load, the manifests already held stay as they are.
    f_->app.refresh = [this](Launcher& l, std::stop_token) {
      auto m = Manifest::load(root_ / "playtest" / "linux-x86_64" / "current.json");
      if (m) l.manifests.with([&](ManifestMap& held) { held["playtest"] = std::make_shared<const Manifest>(*m); });
    };
  }
  // Satisfied by any "task_done" so far, and the shell keeps old events, so this only fits the
  // first task of a fixture.
  std::vector<testkit::FakeShell::Event> wait_done() {
    EXPECT_TRUE(f_->shell.wait_events([](const auto& events) {
      return std::ranges::any_of(events, [](const auto& e) { return e.name == "task_done"; });
    }));
    return f_->shell.events();
  }
  // Runs the command's task to its end; gives the payload of its "task_done".
  json::Sorted finished(const char* command) {
    const auto ended = [](const auto& events) {
      return std::ranges::count_if(events, [](const auto& e) { return e.name == "task_done"; });
    };
    // Counted before the call: the end of an earlier task must not be taken for the end of this
    // one.
    const auto before = ended(f_->shell.events());
    EXPECT_EQ(outcome(f_->call(command)), "null");
    EXPECT_TRUE(f_->shell.wait_events([&](const auto& events) { return ended(events) > before; }));
    return json::Sorted::parse(f_->shell.events().back().payload);
  }
  // Destroyed in reverse order: the launcher goes first, while the hosts and the folder they serve
  // still exist.
  testkit::TempDir root_;
  std::unique_ptr<testkit::NginxHosts> hosts_;
  std::unique_ptr<AppFixture> f_;
};

TEST_F(InstallTask, UpdateRunsToOneTaskDoneWithTheStatistics) {
  EXPECT_EQ(outcome(f_->call("start_update")), "null");
  const auto events = wait_done();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "progress");
  EXPECT_EQ(events.front().payload,
            R"({"kind":"prepare","doneBytes":0,"totalBytes":0,"speedBps":0,"files":0,"totalFiles":0,"paused":false})");
  const auto done = std::ranges::count_if(events, [](const auto& e) { return e.name == "task_done"; });
  EXPECT_EQ(done, 1);
  const auto payload = json::Sorted::parse(events.back().payload);
  EXPECT_EQ(events.back().name, "task_done");
  EXPECT_EQ(payload["kind"], "download");
  EXPECT_GT(payload["report"]["filesWritten"].get<int>(), 0);
  // The slot is free before the front end hears of the end.
  EXPECT_FALSE(f_->launcher->task_control.get());
  EXPECT_FALSE(f_->launcher->last_progress.get());

  EXPECT_EQ(outcome(f_->call("start_repair")), "null");
  // The first task's end is still in the list, so the repair is over when the count reaches 2, and
  // the next one at 3.
  f_->shell.wait_events([](const auto& events) {
    return std::ranges::count_if(events, [](const auto& e) { return e.name == "task_done"; }) == 2;
  });
  const auto repaired = json::Sorted::parse(f_->shell.events().back().payload);
  EXPECT_EQ(repaired["kind"], "verify");
  EXPECT_EQ(repaired["repaired"], 0);
  EXPECT_EQ(repaired["files"], json::Sorted::array());

  // A game program that lost its x bits cannot start: the file check gives them back and names it.
  const auto program = std::filesystem::path(f_->launcher->settings.get().installDir) / "playtest" / "moltrix";
  // 0644 takes away only the x bits and leaves the contents intact. The check therefore counts one
  // repaired file and names it, yet downloads no chunk, and the mode is back at 0755.
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);
  EXPECT_EQ(outcome(f_->call("start_repair")), "null");
  f_->shell.wait_events([](const auto& events) {
    return std::ranges::count_if(events, [](const auto& e) { return e.name == "task_done"; }) == 3;
  });
  const auto mode_set = json::Sorted::parse(f_->shell.events().back().payload);
  EXPECT_EQ(mode_set["repaired"], 1);
  EXPECT_EQ(mode_set["files"], json::Sorted::array({"moltrix"}));
  EXPECT_EQ(mode_set["report"]["chunksDownloaded"], 0);
  EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
}

// The install folder on an NTFS drive through ntfs-3g with its default options: every file shows 0777 and a chmod
// changes nothing.
class InstallTaskOnNtfs : public InstallTask {
 protected:
  // A skip here returns before the base SetUp, so neither the hosts nor a launcher are started for
  // a test that cannot run.
  void SetUp() override {
    if (const auto why = testkit::NtfsMount::unavailable()) GTEST_SKIP() << *why;
    ntfs_.emplace();  // first: the threads that the launcher starts see the mount
    InstallTask::SetUp();
    // Only possible after the base SetUp, which builds the launcher whose settings this changes.
    f_->launcher->settings.with([&](Settings& s) { s.installDir = ntfs_->path().string(); });
  }
  std::optional<testkit::NtfsMount> ntfs_;
};

// The install, the update and the file check work there, and a file check of an intact install finds nothing to
// repair: the modes the files show serve them.
TEST_F(InstallTaskOnNtfs, InstallFileCheckAndUpdate) {
  const auto folder = ntfs_->path() / "playtest";
  EXPECT_GT(finished("start_update")["report"]["filesWritten"].get<int>(), 0);
  const auto intact = finished("start_repair");
  EXPECT_EQ(intact["files"], json::Sorted::array()) << intact.dump();
  // Damages the contents of one file; the next check must name that file and no other.
  testkit::write_text(folder / "README.txt", "damaged");
  EXPECT_EQ(finished("start_repair")["files"], json::Sorted::array({"README.txt"}));

  // Writes build 2 into the folder the hosts already serve. The next refresh loads its manifest,
  // so start_update finds something newer than what is installed.
  testkit::run_genbuild(root_.path(), "--size 3M --channel playtest --platform linux-x86_64 --build 2");
  const auto updated = finished("start_update");
  EXPECT_GT(updated["report"]["filesWritten"].get<int>(), 0) << updated.dump();
  EXPECT_EQ(finished("start_repair")["files"], json::Sorted::array());
  // Asks whether this user may run the program, which is what a start needs, rather than comparing
  // mode bits that a chmod cannot change here.
  EXPECT_EQ(::access((folder / "moltrix").c_str(), R_OK | X_OK), 0);
  // The state folder keeps the manifest of the installed build, so its version shows that the
  // update was recorded and not just copied.
  const auto installed = Manifest::load(install::state_dir(folder) / "installed.json");
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, "1.1.0");
}

TEST_F(InstallTask, SlotRefusals) {
  // A Control in the slot is enough to look like a running task; no task exists behind it.
  f_->launcher->task_control.set(std::make_shared<Control>());
  EXPECT_EQ(outcome(f_->call("start_update")), "error busy");
  f_->launcher->game_running = true;
  EXPECT_EQ(outcome(f_->call("start_repair")), "error running");  // the game is tested first
  // A refusal is told only by the answer: no progress and no "task_done" follow it.
  EXPECT_TRUE(f_->shell.events().empty());
}

TEST_F(InstallTask, CancelWhilePausedEndsTheTask) {
  f_->launcher->rate_limit->store(256 << 10);  // slow enough to be caught mid-download
  EXPECT_EQ(outcome(f_->call("start_update")), "null");
  ASSERT_TRUE(f_->shell.wait_events([](const auto& events) {
    return std::ranges::any_of(
        events, [](const auto& e) { return e.payload.find("\"kind\":\"download\"") != std::string::npos; });
  }));
  // No waiting between the calls: the task may notice them late or several at once. The last pause
  // still holds when the cancel comes, so the cancel has to end a task that is paused.
  f_->call("pause");
  f_->call("resume");
  f_->call("pause");
  f_->call("cancel");
  const auto events = wait_done();
  EXPECT_EQ(events.back().payload, R"({"cancelled":true,"kind":"download"})");
}

TEST_F(InstallTask, AFolderHeldByAnotherInstallerIsFileLocked) {
  testkit::LogCapture log;
  const auto folder = std::filesystem::path(f_->launcher->settings.get().installDir) / "playtest";
  // Held by this variable until the test ends, so both commands below meet a locked folder.
  auto other = install::lock_install_folder(folder);
  ASSERT_TRUE(other);
  std::ptrdiff_t ended = 0;
  for (const auto& [command, kind] : {std::pair{"start_update", "download"}, {"start_repair", "verify"}}) {
    SCOPED_TRACE(command);
    // The lock is not tested when the command is called: the command is accepted, and the refusal
    // arrives as the error of its "task_done".
    EXPECT_EQ(outcome(f_->call(command)), "null");
    ++ended;
    ASSERT_TRUE(f_->shell.wait_events([&](const auto& events) {
      return std::ranges::count_if(events, [](const auto& e) { return e.name == "task_done"; }) == ended;
    }));
    // The event carries only the code; the longer text with the folder goes to the log. The
    // doubled braces are fmt's way to write single ones.
    EXPECT_EQ(f_->shell.events().back().payload, fmt::format(R"({{"error":"file-locked","kind":"{}"}})", kind));
    EXPECT_TRUE(log.contains(fmt::format("launcher: {} failed: file-locked: ", kind)));
    EXPECT_TRUE(log.contains("playtest: another installer is working in this folder"));
  }
  // Neither refused task may leave an index in a folder that the other installer is working in.
  EXPECT_FALSE(std::filesystem::exists(install::state_dir(folder) / "index.json"));
}

TEST_F(InstallTask, AStopOfTheRuntimeEndsARunningOrPausedTaskAndKeepsItsFiles) {
  for (const bool paused : {false, true}) {
    // Already run once by gtest, and run again here so that each round has a fresh launcher,
    // runtime and event list; the second round could not use the stopped runtime of the first.
    SetUp();
    f_->launcher->rate_limit->store(256 << 10);
    EXPECT_EQ(outcome(f_->call("start_update")), "null");
    ASSERT_TRUE(f_->shell.wait_events([](const auto& events) {
      return std::ranges::any_of(
          events, [](const auto& e) { return e.payload.find("\"kind\":\"download\"") != std::string::npos; });
    }));
    if (paused) f_->call("pause");
    f_->runtime->stop();  // returns once every task has ended
    // Needs no wait: the event must already be there when stop() returns. A stop is reported like
    // a cancel by the player, and the .cvl folder stays on disk.
    EXPECT_EQ(f_->shell.events().back().payload, R"({"cancelled":true,"kind":"download"})") << paused;
    EXPECT_TRUE(std::filesystem::exists(f_->dir / "games" / "playtest" / ".cvl")) << paused;
  }
}

// The payload of the one "task_done" of a task started with start_update.
std::string task_done_payload(AppFixture& f) {
  EXPECT_EQ(outcome(f.call("start_update")), "null");
  EXPECT_TRUE(f.shell.wait_events([](const auto& events) {
    return std::ranges::any_of(events, [](const auto& e) { return e.name == "task_done"; });
  }));
  return f.shell.events().back().payload;
}

TEST(StartTask, WithoutAnInstallFolderUntilThePlayerPicksOne) {
  AppFixture f;
  f.launcher->settings.with([](Settings& s) { s.installDir.clear(); });
  EXPECT_EQ(outcome(f.call("start_update")), "error no-install-dir");
  EXPECT_EQ(outcome(f.call("start_repair")), "error no-install-dir");
  // The refusals came before the slot was taken; otherwise the start at the end of this test would
  // answer busy.
  EXPECT_FALSE(f.launcher->task_control.get());
  // The fake shell gives this folder as the player's choice when pick_install_dir asks for one.
  f.shell.folder_choice = f.dir / "chosen";
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "null");
  EXPECT_EQ(outcome(f.call("start_update")), "null");
}

// The game on a drive mounted noexec could never start: such a folder is refused where the player chooses it and
// where an install or repair would start, naming it.
TEST(StartTask, AFolderOnADriveThatRunsNoProgramIsRefused) {
  // Before the fixture starts threads: a thread shares the mount namespace it would leave.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  testkit::TempDir mounts;
  // The games folder is never created, so the refusal has to work for a path that does not exist
  // yet on the drive.
  const auto drive = mounts / "drive", games = drive / "games";
  std::filesystem::create_directories(drive);
  if (::mount("tmpfs", drive.c_str(), "tmpfs", MS_NOEXEC, "size=1m") != 0) GTEST_SKIP() << "mounting is not allowed";
  AppFixture f;
  const std::string chosen_before = f.launcher->settings.get().installDir;
  f.shell.folder_choice = games;
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "error noexec:" + games.string());
  // A refused choice leaves the earlier folder in the settings.
  EXPECT_EQ(f.launcher->settings.get().installDir, chosen_before);
  // Goes round the picker, as if the folder had been saved earlier, to show that the start
  // commands make the check themselves.
  f.launcher->settings.with([&](Settings& s) { s.installDir = games.string(); });
  EXPECT_EQ(outcome(f.call("start_update")), "error noexec:" + games.string());
  EXPECT_EQ(outcome(f.call("start_repair")), "error noexec:" + games.string());
  EXPECT_FALSE(f.launcher->task_control.get());
  // The check must not create the folder or leave a test file behind.
  EXPECT_TRUE(std::filesystem::is_empty(drive));
  ::umount2(drive.c_str(), MNT_DETACH);
}

TEST(TaskManifest, NoneHeldAfterTheRefreshIsNetwork) {
  AppFixture f;
  testkit::LogCapture log;
  EXPECT_EQ(task_done_payload(f), R"({"error":"network","kind":"download"})");
  EXPECT_TRUE(log.contains("launcher: download failed: network"));
}

TEST(TaskManifest, AHeldManifestDoesNotWaitLongForAHangingRefresh) {
  AppFixture f;
  Manifest other;
  other.game = "other";
  // A manifest for another game gives an error of its own, which tells the two outcomes apart:
  // "not MOLTRIX" means the held manifest was used, while "network" would mean that none was.
  f.launcher->manifests.set({{"playtest", std::make_shared<const Manifest>(other)}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks until the promise is set, far beyond the 50 ms that a task with a held manifest waits.
  // The shared future lets the lambda be copied.
  f.app.refresh = [released](Launcher&, std::stop_token) { released.wait(); };
  f.app.held_refresh_timeout = 50ms;
  EXPECT_EQ(task_done_payload(f), R"({"error":"this build is not MOLTRIX","kind":"download"})");
  // Lets the blocked refresh return before the fixture is destroyed.
  release.set_value();
}

TEST(TaskFailure, CodesComeFromTheErrorNotItsText) {
  // A code survives any number of added contexts, and the text is not searched: a path containing
  // "cancelled" changes nothing. An error without a code is reported as network, and the code
  // "cancelled" becomes a mark of its own instead of an error.
  const std::pair<Error, const char*> cases[] = {
      {Error::with_code("cancelled").context("assemble"), R"({"cancelled":true,"kind":"download"})"},
      {Error("write /games/cancelled/x: No space").context("x"), R"({"error":"network","kind":"download"})"},
      {Error::with_code("disk-full", "No space left").context("write /games/cancelled"),
       R"({"error":"disk-full","kind":"download"})"},
      {Error::with_code("hash-mismatch"), R"({"error":"hash-mismatch","kind":"download"})"},
      {Error::with_code("this build is not MOLTRIX"), R"({"error":"this build is not MOLTRIX","kind":"download"})"},
      {Error::with_code("disk-full").context("a").context("b"), R"({"error":"disk-full","kind":"download"})"},
  };
  for (const auto& [error, payload] : cases) EXPECT_EQ(json::to_text(task_failure("download", error)), payload);
}

TEST(ProgressThrottle, At120MsWithinOneKindAndPausedState) {
  AppFixture f;
  // The callback reads this variable through the lambda, so the test sets the time itself and
  // never sleeps.
  auto now = std::chrono::steady_clock::time_point{};
  auto report = make_progress_callback(f.app, f.launcher, [&] { return now; });
  // Moves the clock, reports once and gives the number of events sent so far; an unchanged number
  // means the report was held back.
  const auto step = [&](std::chrono::milliseconds at, Progress p) {
    now = std::chrono::steady_clock::time_point{} + at;
    report(p);
    return f.shell.events().size();
  };
  EXPECT_EQ(step(0ms, {.kind = "download", .total_bytes = 10}), 1u);
  EXPECT_EQ(step(100ms, {.kind = "download", .done_bytes = 1, .total_bytes = 10}), 1u);
  EXPECT_EQ(f.launcher->last_progress.get()->done_bytes, 1u);  // stored even when not sent
  // Exactly 120 ms after the last one sent, at 0 ms; the report at 100 ms did not restart the
  // interval. The next two come only 10 ms apart but are sent, as first the kind and then the
  // paused state changes.
  EXPECT_EQ(step(120ms, {.kind = "download", .done_bytes = 2, .total_bytes = 10}), 2u);
  EXPECT_EQ(step(130ms, {.kind = "apply", .total_bytes = 10}), 3u);
  EXPECT_EQ(step(140ms, {.kind = "apply", .total_bytes = 10, .paused = true}), 4u);
  // A report with all bytes done goes out at once, here 10 ms after the last. 0 of 0 bytes does
  // not count as complete, so the next one is held back.
  EXPECT_EQ(step(150ms, {.kind = "apply", .done_bytes = 10, .total_bytes = 10, .paused = true}), 5u);
  EXPECT_EQ(step(160ms, {.kind = "apply", .done_bytes = 0, .total_bytes = 0, .paused = true}), 5u);
}

}  // namespace
}  // namespace cv::app
