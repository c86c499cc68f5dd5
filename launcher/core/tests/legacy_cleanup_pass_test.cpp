/*
 * Runs run_cleanup_once over a temporary home and checks outcome, saved state, disk and log
 * against each other. A pass ends at once when the state says done; otherwise it looks for the
 * running old game, removes old installs one at a time, then handles user data, desktop entries
 * and the older launcher's folder, and logs a summary. Progress is saved along the way, so a
 * blocked pass can be taken up by the next. Because the state decides which steps run, saving a
 * fresh one is how a test makes a finished home run again.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "legacy_cleanup/pass.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;
using Kind = CleanupOutcome::Kind;
using Lines = std::vector<std::string>;

// A process id no real process has.
constexpr std::uint32_t kOldGamePid = 4'000'000'000;

class CleanupPass : public ::testing::Test {
 protected:
  // Marks the settings import as done; without that mark the pass leaves the older launcher's
  // folder alone.
  CleanupPass() { EXPECT_TRUE(save_state_atomic(h_.env, {.configMigrated = true})); }

  Result<CleanupOutcome> pass() const { return run_cleanup_once(h_.env); }
  void game_runs() const { h_.fake_process(kOldGamePid, "/opt/old/CINDERVOX.x86_64", ""); }
  void game_ends() const { fs::remove_all(h_.env.proc_root / std::to_string(kOldGamePid)); }
  // The form in which the state names a folder. fs::canonical throws for a path that does not
  // exist, so a key must be taken before the pass removes the folder.
  std::string key(const fs::path& folder) const { return fs::canonical(folder).string(); }
  // Device and inode tell a folder from another one put at the same name later. lstat does not
  // follow a link, so a link would give its own numbers.
  static FolderId id(const fs::path& folder) {
    struct stat st {};
    EXPECT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    return {.device = st.st_dev, .inode = st.st_ino};
  }

  // Has to be built first, as home_ and root_ both take their paths from it.
  testkit::LegacyHome h_;
  testkit::ScopedEnv home_{"HOME", h_.home.string()};
  testkit::LogCapture log_;
  fs::path root_ = h_.old_root();
};

// Steps are marked done even when they found nothing, and with no install removed the notice stays
// off. The second call returns AlreadyDone with the game running, where an unfinished pass would
// return Blocked.
TEST_F(CleanupPass, NothingToRemoveStillCompletesEveryStepOnce) {
  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().render();
  const MigrationState done{
      .done = true, .configMigrated = true, .userdataDone = true, .desktopDone = true, .legacyConfigRemoved = true};
  EXPECT_EQ(*outcome, (CleanupOutcome{Kind::Completed, done}));
  EXPECT_EQ(load_state(h_.env), done);
  EXPECT_EQ(log_.lines(), Lines{"launcher: legacy cleanup complete roots=0 freed=0 bytes foreign_kept=0 notice=false"});

  game_runs();  // a finished cleanup looks at nothing
  EXPECT_EQ(pass(), (CleanupOutcome{Kind::AlreadyDone, done}));
  EXPECT_EQ(log_.lines().size(), 1u);
}

TEST_F(CleanupPass, TwoInstallsAndEveryLeftover) {
  h_.old_install(root_ / "a", {{"a.pck", "0123456789"}}, "");
  h_.old_install(root_ / "b", {{"b.pck", "01234"}}, "");
  write_text(root_ / "b" / "saves" / "mine.sav", "keep");
  h_.old_install(root_ / "c", {});
  write_text(root_ / "c" / ".cvl" / "installed.json", R"({"game":"zorvan"})");
  write_text(*h_.env.data_dir / "godot/app_userdata/CINDERVOX/x.save", "123");
  write_text(h_.env.config_root / "cindervox-launcher" / "settings.json", "12");
  // Manifests are removed too and count as bytes freed, so their sizes are read while they still
  // exist.
  const std::uint64_t manifest_a = fs::file_size(root_ / "a/.cvl/installed.json");
  const std::uint64_t manifest_b = fs::file_size(root_ / "b/.cvl/installed.json");
  const std::string key_a = key(root_ / "a"), key_b = key(root_ / "b");

  auto outcome = pass();
  ASSERT_TRUE(outcome) << outcome.error().render();
  const std::uint64_t freed_a = 10 + manifest_a, freed_b = 5 + manifest_b;
  // The 3 and 2 are the user data and the old settings. c, whose manifest names another game, is
  // in neither list nor count, and removingRoot is unset because the record of a removal does not
  // outlast a completed pass.
  const MigrationState expected{.done = true,
                                .configMigrated = true,
                                .completedRoots = {key_a, key_b},
                                .removedRootsCount = 2,
                                .freedBytes = freed_a + freed_b + 3 + 2,
                                .preservedForeignFiles = 1,
                                .noticePending = true,
                                .userdataDone = true,
                                .desktopDone = true,
                                .legacyConfigRemoved = true};
  EXPECT_EQ(*outcome, (CleanupOutcome{Kind::Completed, expected}));
  EXPECT_EQ(load_state(h_.env), expected);
  EXPECT_FALSE(fs::exists(root_ / "a"));
  EXPECT_EQ(read_text(root_ / "b" / "saves" / "mine.sav"), "keep");
  EXPECT_TRUE(fs::exists(root_ / "c" / ".cvl" / "installed.json"));
  EXPECT_FALSE(fs::exists(h_.env.config_root / "cindervox-launcher"));
  EXPECT_EQ(
      log_.lines(),
      (Lines{
          fmt::format("launcher: legacy cleanup removed ~/Games/CINDERVOX/a freed={} bytes foreign_kept=0", freed_a),
          fmt::format("launcher: legacy cleanup removed ~/Games/CINDERVOX/b freed={} bytes foreign_kept=1", freed_b),
          "launcher: legacy cleanup skipped ~/Games/CINDERVOX/c: manifest is not CINDERVOX",
          "launcher: legacy cleanup removed userdata ~/.local/share/godot/app_userdata/CINDERVOX freed=3 bytes",
          "launcher: legacy cleanup removed old config ~/.local/share/cindervox-launcher freed=2 bytes",
          fmt::format("launcher: legacy cleanup complete roots=2 freed={} bytes foreign_kept=1 notice=true",
                      expected.freedBytes),
      }));
}

// The check comes ahead of the first change, so the state is still the one the fixture saved,
// without even a removal recorded as under way.
TEST_F(CleanupPass, TheRunningOldGameBlocksBeforeAnythingIsTouched) {
  h_.old_install(root_, {{"a.pck", "1"}});
  game_runs();
  auto outcome = pass();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (CleanupOutcome{Kind::Blocked, {.configMigrated = true}}));
  EXPECT_TRUE(fs::exists(root_ / "a.pck"));
  EXPECT_EQ(log_.lines(), Lines{"launcher: legacy cleanup blocked: CINDERVOX process is running"});
}

// The old game's command line is a pipe that this thread answers, one read at a time, so the game can "start"
// between two installs of one pass. Each answer goes through a fresh pipe renamed into place, so one read never
// sees two answers.
class ScriptedCommandLine {
 public:
  // The first pipe is in place before the thread starts, so a reader does not find the file
  // missing. Answers are used up in order.
  ScriptedCommandLine(const fs::path& process, std::vector<std::string> answers) : path_(process / "cmdline") {
    fs::create_directories(process);
    fresh_pipe();
    writer_ = std::jthread([this, answers = std::move(answers)](std::stop_token stop) {
      for (const std::string& answer : answers) {
        int fd = -1;
        // Opening a pipe for writing with O_NONBLOCK fails until a reader has it open. Polling
        // instead of blocking lets a stop request end the thread when fewer reads come than there
        // are answers.
        while (!stop.stop_requested() && (fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));  // no reader yet
        if (fd < 0) return;
        // The fresh pipe takes over the name before this answer is written. The current reader
        // keeps the old pipe through its descriptor, and the next open gets the new one.
        fresh_pipe();
        EXPECT_EQ(::write(fd, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
        ++served_;  // before the close lets the reader go on
        ::close(fd);
      }
    });
  }
  int served() const { return served_; }

 private:
  void fresh_pipe() const {
    const fs::path next = path_.string() + ".next";
    ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
    fs::rename(next, path_);
  }
  fs::path path_;
  std::atomic<int> served_ = 0;
  // Declared last so that it is destroyed first: the jthread destructor requests a stop and joins
  // while path_ and served_ still exist.
  std::jthread writer_;
};

// The third answer is 21 bytes: 18 for ./CINDERVOX.x86_64, a zero byte, and -x. Its length is
// given because the zero would otherwise end the string. By then a is finished and b not begun.
TEST_F(CleanupPass, TheOldGameStartingMidWayKeepsWhatWasDoneAndTheNextPassGoesOn) {
  h_.old_install(root_ / "a", {{"a.pck", "0123456789"}}, "");
  h_.old_install(root_ / "b", {{"b.pck", "01234"}}, "");
  write_text(root_ / "a" / "mine.sav", "keep");  // so a stays to be found again
  const std::string key_a = key(root_ / "a"), key_b = key(root_ / "b");
  const std::uint64_t freed_a = 10 + fs::file_size(root_ / "a/.cvl/installed.json");
  {
    // Checked at the start, before a, and before b.
    ScriptedCommandLine game(h_.env.proc_root / std::to_string(kOldGamePid),
                             {"other", "other", std::string("./CINDERVOX.x86_64\0-x", 21)});
    auto outcome = pass();
    ASSERT_TRUE(outcome) << outcome.error().render();
    // a is counted and listed, yet still held as the removal under way with its bytes and
    // identity. b appears nowhere, as the game is checked before its removal is recorded.
    const MigrationState after_a{.configMigrated = true,
                                 .completedRoots = {key_a},
                                 .removedRootsCount = 1,
                                 .freedBytes = freed_a,
                                 .preservedForeignFiles = 1,
                                 .noticePending = true,
                                 .removingRoot = key_a,
                                 .removingBytes = freed_a,
                                 .removingId = id(root_ / "a")};
    EXPECT_EQ(*outcome, (CleanupOutcome{Kind::Blocked, after_a}));
    EXPECT_EQ(load_state(h_.env), after_a);
    EXPECT_EQ(game.served(), 3);
  }
  EXPECT_TRUE(fs::exists(root_ / "b" / "b.pck"));
  EXPECT_EQ(log_.lines().back(), "launcher: legacy cleanup paused/blocked mid-way: CINDERVOX process is running");

  // a is found again but recognised by its key: not validated (its .cvl is gone), not logged.
  fs::create_directories(root_ / "a" / ".cvl");
  write_text(root_ / "a" / ".cvl" / "installed.json", "not json");
  // The script left a fresh pipe behind with no thread to answer it, so the process folder has to
  // go before the next pass looks for the game.
  game_ends();
  auto outcome = pass();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::Completed);
  // b joins the list and the count goes from 1 to 2, so finding a again added nothing.
  EXPECT_EQ(outcome->state.completedRoots, (std::vector<std::string>{key_a, key_b}));
  EXPECT_EQ(outcome->state.removedRootsCount, 2u);
  EXPECT_FALSE(fs::exists(root_ / "b"));
  // Validating a would have met the broken manifest and logged a skipped line.
  for (const std::string& line : log_.lines()) EXPECT_EQ(line.find("skipped"), std::string::npos) << line;
}

TEST_F(CleanupPass, StepsAlreadyRunAreNotRunAgain) {
  write_text(*h_.env.data_dir / "godot/app_userdata/CINDERVOX/x.save", "123");
  write_text(*h_.env.data_dir / "applications/cindervox.desktop", "Exec=x");
  write_text(h_.env.config_root / "cindervox-launcher" / "settings.json", "12");
  // Replaces the state saved by the fixture, so configMigrated is false here.
  ASSERT_TRUE(save_state_atomic(h_.env, {.userdataDone = true, .desktopDone = true}));
  auto outcome = pass();
  ASSERT_TRUE(outcome);
  // The import never ran, so the older launcher's folder is left for good.
  EXPECT_EQ(outcome->state, (MigrationState{.done = true, .userdataDone = true, .desktopDone = true}));
  EXPECT_TRUE(fs::exists(*h_.env.data_dir / "godot/app_userdata/CINDERVOX/x.save"));
  EXPECT_TRUE(fs::exists(*h_.env.data_dir / "applications/cindervox.desktop"));
  EXPECT_TRUE(fs::exists(h_.env.config_root / "cindervox-launcher" / "settings.json"));
}

// The 10 byte file alone would carry UINT64_MAX - 5 past the limit and wrap the sum to 4; the
// counter stays at the maximum instead.
TEST_F(CleanupPass, CountersStopAtTheirLimit) {
  h_.old_install(root_, {{"a.pck", "0123456789"}});
  ASSERT_TRUE(save_state_atomic(h_.env, {.configMigrated = true, .freedBytes = UINT64_MAX - 5}));
  auto outcome = pass();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->state.freedBytes, UINT64_MAX);
}

// Four arrangements follow one another in the same home. Each later one clears the old folder and
// saves a fresh state, since a state left with done set would end the pass at once.
TEST_F(CleanupPass, AnOldConfigFolderThatIsNotTheOlderLaunchersStays) {
  const fs::path old_config = h_.env.config_root / "cindervox-launcher";
  write_text(h_.dir / "real-config" / "settings.json", "12");
  fs::create_directory_symlink(h_.dir / "real-config", old_config);
  ASSERT_TRUE(pass());
  EXPECT_TRUE(fs::exists(h_.dir / "real-config" / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(old_config));

  // The launcher's own data folder, reached through a link under its usual name.
  fs::remove(old_config);
  CleanupEnv linked = h_.env;
  linked.state_dir = h_.dir / "data-link";
  // The link is made before its target exists; writing settings.json creates the folder behind it.
  fs::create_directory_symlink(old_config, linked.state_dir);
  write_text(old_config / "settings.json", "12");
  ASSERT_TRUE(save_state_atomic(linked, {.configMigrated = true}));
  ASSERT_TRUE(run_cleanup_once(linked));
  EXPECT_TRUE(fs::exists(old_config / "settings.json"));
  // The step counts as done although the folder stayed, so it is not tried again.
  EXPECT_TRUE(load_state(linked).legacyConfigRemoved);

  // A folder that holds the current game install.
  fs::remove_all(old_config);
  linked = h_.env;
  linked.install_dir = old_config / "games";
  write_text(linked.install_dir / "stable" / "game.pck", "mine");
  ASSERT_TRUE(save_state_atomic(linked, {.configMigrated = true}));
  ASSERT_TRUE(run_cleanup_once(linked));
  EXPECT_TRUE(fs::exists(linked.install_dir / "stable" / "game.pck"));
  // The last line is the summary, so the refusal is the one before it.
  EXPECT_EQ(log_.lines().at(log_.lines().size() - 2),
            "launcher: legacy cleanup kept old config ~/.local/share/cindervox-launcher: candidate overlaps "
            "protected MOLTRIX/ZORVAN subtree");

  // A folder that a channel folder of the current install links into.
  fs::remove_all(old_config);
  write_text(old_config / "moltrix-stable" / "game.pck", "mine");
  // The install path as written shows no overlap with the old folder; it appears only once stable
  // is followed, hence canonical in the message.
  fs::create_directory_symlink(old_config / "moltrix-stable", h_.env.install_dir / "stable");
  ASSERT_TRUE(save_state_atomic(h_.env, {.configMigrated = true}));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(fs::exists(old_config / "moltrix-stable" / "game.pck"));
  EXPECT_EQ(log_.lines().at(log_.lines().size() - 2),
            "launcher: legacy cleanup kept old config ~/.local/share/cindervox-launcher: candidate overlaps "
            "canonical MOLTRIX/ZORVAN subtree");
}

// The current install reaches into an old install, the old game's user data or the older launcher's folder
// through a link in a channel folder (stable is itself a link to where the player keeps it): that folder stays
// whole, and the log says which link kept it. A link that leads elsewhere, or nowhere, keeps nothing.
TEST(CleanupPassLinks, AFolderALinkOfTheCurrentInstallLeadsIntoStays) {
  // The values are also the indexes into folders, files and refusals below, so the four have to
  // keep the same order.
  enum Kept { kNothing, kInstall, kUserdata, kOldConfig };
  struct Link {
    const char* what;
    std::string at;  // under the install folder
    Kept into;       // the folder it leads into, or elsewhere
    // Relative to the folder chosen by into; empty means that folder itself.
    std::string target;
  };
  const Link links[] = {
      {"a folder of the game into the user data", "stable/data", kUserdata, "sub"},
      {"a single file deep in the game", "playtest/a/b/game.cfg", kUserdata, "sub/x.save"},
      {"the user data itself", "stable/saves", kUserdata, ""},
      {"a file into the older launcher's folder", "stable/settings.json", kOldConfig, "settings.json"},
      {"a file into an old install", "playtest/main.pck", kInstall, "data/x.bin"},
      {"a link elsewhere", "stable/lib", kNothing, "lib"},
      {"a link into what is not there", "stable/gone", kUserdata, "missing"},
  };
  for (const Link& link : links) {
    testkit::LegacyHome h;
    testkit::ScopedEnv home("HOME", h.home.string());
    testkit::LogCapture log;
    const fs::path folders[] = {h.dir / "other", h.old_root() / "a", *h.env.data_dir / "godot/app_userdata/CINDERVOX",
                                h.env.config_root / "cindervox-launcher"};
    const fs::path files[] = {folders[kNothing] / "lib" / "x", folders[kInstall] / "data" / "x.bin",
                              folders[kUserdata] / "sub" / "x.save", folders[kOldConfig] / "settings.json"};
    h.old_install(folders[kInstall], {{"data/x.bin", "game"}});
    for (const fs::path& file : files) write_text(file, "game");
    fs::create_directories(h.dir / "elsewhere");
    // For rows under stable, the search has to follow this channel link before it can meet the
    // link under test.
    fs::create_directory_symlink(h.dir / "elsewhere", h.env.install_dir / "stable");
    const fs::path at = h.env.install_dir / link.at;
    fs::create_directories(at.parent_path());
    fs::create_symlink(folders[link.into] / link.target, at);
    ASSERT_TRUE(save_state_atomic(h.env, {.configMigrated = true}));

    auto outcome = run_cleanup_once(h.env);
    ASSERT_TRUE(outcome) << link.what << ": " << outcome.error().render();
    // The row with the target missing points into the user data but at nothing, so it protects
    // nothing.
    const bool kept = link.target != "missing" && link.into != kNothing;
    // The folder the link leads into stays and the other two go: with stable/data, x.save remains
    // while x.bin and the old settings.json are removed.
    for (const Kept folder : {kInstall, kUserdata, kOldConfig})
      EXPECT_EQ(fs::exists(files[folder]), kept && folder == link.into) << link.what << ": " << files[folder];
    if (!kept) continue;
    // The first text only fills the place of kNothing, whose rows have already been left by the
    // continue.
    const std::string_view refusals[] = {"", "skipped ~/Games/CINDERVOX/a",
                                         "kept userdata ~/.local/share/godot/app_userdata/CINDERVOX",
                                         "kept old config ~/.local/share/cindervox-launcher"};
    // The message names the link as it lies under the install folder, such as
    // ~/Games/MOLTRIX/playtest/main.pck, not the place it leads to.
    const std::string line =
        fmt::format("launcher: legacy cleanup {}: a link of the current install leads into it: ~/Games/MOLTRIX/{}",
                    refusals[link.into], link.at);
    EXPECT_TRUE(log.contains(line)) << link.what << ": " << line;
  }
}

TEST_F(CleanupPass, AStateThatCannotBeSavedEndsThePass) {
  h_.old_install(root_, {{"a.pck", "0123456789"}});
  // Drops the state saved by the fixture along with its folder, so that a plain file can take the
  // name and block the next save.
  fs::remove_all(h_.env.state_dir / "migration");
  write_text(h_.env.state_dir / "migration", "a file where the folder belongs");
  EXPECT_FALSE(pass());
  EXPECT_TRUE(fs::exists(root_ / "a.pck"));  // nothing goes before its removal is recorded as under way
}

}  // namespace
}  // namespace cv::legacy_cleanup
