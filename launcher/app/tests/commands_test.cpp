/*
 * Calls commands by name through the fixture and checks the exact answer text, then the side
 * effects: the settings in memory, settings.json, the task control and what the fake shell
 * recorded. Busy and running states are set directly on the launcher, so no real install or game
 * is needed. Several tests delete settings.json before a call, so that its presence afterwards
 * tells whether that call wrote it.
 */
#include "commands/commands.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "install/control.hpp"
#include "legacy_cleanup/state.hpp"

namespace cv::app {
namespace {

using json::Sorted;
using testkit::AppFixture;

std::string outcome(const Answer& a) { return a ? json::to_text(*a) : "error " + a.error(); }

TEST(Dispatcher, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  AppFixture f;
  // Each row gives a command, its arguments and the full error text. Key names are case-sensitive,
  // so "ID" counts as a missing "id", and both -1 and 1.5 are refused where a non-negative integer
  // is wanted.
  const std::tuple<const char*, Sorted, const char*> cases[] = {
      {"set_channel", Sorted::object(),
       "invalid args `channel` for command `set_channel`: missing required key channel"},
      {"set_channel",
       {{"channel", 1}},
       "invalid args `channel` for command `set_channel`: invalid type: number, expected a string"},
      {"open_site_url",
       {{"pathOrUrl", nullptr}},
       "invalid args `pathOrUrl` for command `open_site_url`: invalid type: null, expected a string"},
      {"mark_news_read", {{"ID", "x"}}, "invalid args `id` for command `mark_news_read`: missing required key id"},
      {"set_settings",
       {{"limitMBps", 5}},
       "invalid args `patch` for command `set_settings`: missing required key patch"},
      {"login",
       {{"name", "a"}, {"password", "b"}, {"remember", "yes"}},
       "invalid args `remember` for command `login`: invalid type: string, expected a boolean"},
      {"register",
       {{"password", "b"}, {"remember", true}},
       "invalid args `name` for command `register`: missing required key name"},
      {"get_state",
       {{"newsRev", -1}},
       "invalid args `newsRev` for command `get_state`: invalid type: number, expected a non-negative integer"},
      {"get_state",
       {{"newsRev", 1.5}},
       "invalid args `newsRev` for command `get_state`: invalid type: number, expected a non-negative integer"},
  };
  for (const auto& [name, args, error] : cases)
    EXPECT_EQ(outcome(f.call(name, args)), std::string("error ") + error) << name;
  // set_channel, set_settings and mark_news_read write this file when they succeed, so its absence
  // shows that their bodies did not run.
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));
  // Command names are case-sensitive too. The handler reports an unknown name by returning false,
  // and the fixture turns that into this text.
  EXPECT_EQ(outcome(f.call("Get_state")), "error unknown command");
  EXPECT_TRUE(f.shell.events().empty());
}

TEST(Dispatcher, SetChannel) {
  AppFixture f;
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", "Stable"}})), "error bad channel");
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", " stable"}})), "error bad channel");
  f.launcher->task_control.set(std::make_shared<Control>());
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", "stable"}})), "error busy");
  // The task control is still set, so this answer also fixes the order of the checks: a running
  // game is reported before a busy task.
  f.launcher->game_running = true;
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", "stable"}})), "error running");
  // None of the refused calls above may have touched the file.
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));
  f.launcher->game_running = false;
  f.launcher->task_control.set(nullptr);
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", "playtest"}})), "null");  // already chosen: written again
  EXPECT_TRUE(std::filesystem::exists(f.settings_file()));
  EXPECT_EQ(outcome(f.call("set_channel", {{"channel", "stable"}})), "null");
  EXPECT_EQ(*settings_from_json(testkit::read_text(f.settings_file())), f.launcher->settings.get());
  EXPECT_EQ(f.launcher->settings.get().channel, "stable");
}

TEST(Dispatcher, MarkNewsRead) {
  AppFixture f;
  // Ids are trimmed first, so blanks count as empty. An empty id and one of 129 characters are
  // ignored, yet the answer is still null.
  EXPECT_EQ(outcome(f.call("mark_news_read", {{"id", "  "}})), "null");
  EXPECT_EQ(outcome(f.call("mark_news_read", {{"id", std::string(129, 'x')}})), "null");
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));
  EXPECT_EQ(outcome(f.call("mark_news_read", {{"id", " n0\t"}})), "null");
  // Removed so that the next call would have to create it again. That call sends "n0", which
  // matches the id stored from " n0\t" after trimming.
  std::filesystem::remove(f.settings_file());
  EXPECT_EQ(outcome(f.call("mark_news_read", {{"id", "n0"}})), "null");
  EXPECT_FALSE(std::filesystem::exists(f.settings_file()));  // already listed: nothing written
  // Together with n0 this makes 101 ids. The list holds 100, so the oldest one drops out and n1
  // comes to the front.
  for (int i = 1; i <= 100; ++i) f.call("mark_news_read", {{"id", "n" + std::to_string(i)}});
  const auto ids = f.launcher->settings.get().readNewsIds;
  ASSERT_EQ(ids.size(), 100u);
  EXPECT_EQ(ids.front(), "n1");
  EXPECT_EQ(ids.back(), "n100");
}

TEST(Dispatcher, SetSettingsAcceptsOnlyKnownValues) {
  AppFixture f;
  // Stands in for a running task, to show that a new limit reaches it at once and not just the
  // next one.
  auto control = std::make_shared<Control>();
  f.launcher->task_control.set(control);
  // Switched on beforehand, so that the patch can be seen to clear it.
  f.launcher->settings.with([](Settings& s) { s.crashFallback = true; });
  ASSERT_EQ(outcome(f.call("set_settings", {{"patch",
                                             {{"limitMBps", 5},
                                              {"graphicsMode", "auto"},
                                              {"route", "direct"},
                                              {"language", "de"},
                                              {"installDir", "/x"},
                                              {"channel", "stable"},
                                              {"motion", false}}}})),
            "null");
  Settings s = f.launcher->settings.get();
  EXPECT_EQ(s.limitMBps, 5u);
  // The limit is kept in MiB and handed on in bytes per second: 5 * 1024 * 1024 = 5,242,880.
  EXPECT_EQ(f.launcher->rate_limit->load(), 5'242'880u);
  EXPECT_EQ(control->rate(), 5'242'880u);
  EXPECT_FALSE(s.crashFallback);
  EXPECT_TRUE(s.relaySuggested);
  // An unaccepted language is skipped without failing the patch, and so are the channel and the
  // install folder, which have commands of their own; the valid fields beside them still apply.
  EXPECT_EQ(s.language, "ru");
  EXPECT_EQ(s.channel, "playtest");
  EXPECT_FALSE(s.motion);
  EXPECT_NE(s.installDir, "/x");
  // Wrong signs, fractions, types and letter case, and patches that are not objects. They are
  // answered with null and leave the settings equal to `s`.
  for (const Sorted& patch : {Sorted{{"limitMBps", -1}}, Sorted{{"limitMBps", 2.5}}, Sorted{{"limitMBps", "5"}},
                              Sorted{{"graphicsMode", "Auto"}}, Sorted(nullptr), Sorted::array()}) {
    std::filesystem::remove(f.settings_file());
    EXPECT_EQ(outcome(f.call("set_settings", {{"patch", patch}})), "null");
    EXPECT_EQ(f.launcher->settings.get(), s) << patch.dump();
    EXPECT_TRUE(std::filesystem::exists(f.settings_file()));  // written even when nothing changed
  }
  // Zero is a valid limit, unlike -1, and replaces the earlier rate on the running task's control.
  EXPECT_EQ(outcome(f.call("set_settings", {{"patch", {{"limitMBps", 0}}}})), "null");
  EXPECT_EQ(control->rate(), 0u);
}

TEST(Dispatcher, PauseResumeCancel) {
  AppFixture f;
  EXPECT_EQ(outcome(f.call("pause")), "null");  // no task: nothing happens
  auto control = std::make_shared<Control>();
  f.launcher->task_control.set(control);
  EXPECT_EQ(outcome(f.call("pause")), "null");  // no snapshot yet: flag only
  EXPECT_TRUE(control->paused());
  EXPECT_TRUE(f.shell.events().empty());
  // The speed of 77 is there to be dropped: the events below carry the byte counts unchanged but
  // report a speed of 0.
  f.launcher->last_progress.set(Progress{.kind = "download", .done_bytes = 5, .total_bytes = 9, .speed_bps = 77});
  f.call("pause");
  // Pausing twice is no error and sends the event again, so three calls give three events.
  f.call("pause");
  f.call("resume");
  const auto events = f.shell.events();
  ASSERT_EQ(events.size(), 3u);
  const std::string paused =
      R"({"kind":"download","doneBytes":5,"totalBytes":9,"speedBps":0,"files":0,"totalFiles":0,"paused":true})";
  EXPECT_EQ(events[0].payload, paused);
  EXPECT_EQ(events[1].payload, paused);
  EXPECT_EQ(events[2].payload,
            R"({"kind":"download","doneBytes":5,"totalBytes":9,"speedBps":0,"files":0,"totalFiles":0,"paused":false})");
  // Paused once more, so that the cancellation has a pause to lift.
  f.call("pause");
  f.call("cancel");
  EXPECT_TRUE(control->cancelled());
  EXPECT_FALSE(control->paused());  // a paused task wakes up to see the cancellation
}

TEST(Dispatcher, PickInstallDir) {
  AppFixture f;
  // None of these three folders exists, so the dialog has to start at the nearest parent that
  // does, the fixture's temporary folder.
  f.launcher->settings.with([&](Settings& s) { s.installDir = (f.dir / "a" / "b" / "c").string(); });
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "null");  // dialog cancelled
  EXPECT_EQ(f.shell.calls().back(), "pick_folder " + f.dir.path().string());
  // The byte 0xff can't occur in UTF-8. Such a choice is dropped without an error and the setting
  // stays as it was.
  f.shell.folder_choice = "/bad\xff/name";
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "null");
  EXPECT_NE(f.launcher->settings.get().installDir, "/bad\xff/name");
  f.shell.folder_choice = "/chosen/place";
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "null");
  EXPECT_EQ(f.launcher->settings.get().installDir, "/chosen/place");
  f.launcher->task_control.set(std::make_shared<Control>());
  // Counted before the call, so that an unchanged number proves the busy check comes ahead of the
  // dialog.
  const auto dialogs = f.shell.calls().size();
  EXPECT_EQ(outcome(f.call("pick_install_dir")), "error busy");
  EXPECT_EQ(f.shell.calls().size(), dialogs);  // no dialog
}

TEST(Dispatcher, OpenSiteUrlStartsTheOpenerWithoutAShell) {
  AppFixture f;
  // Cleared so that a value set outside the test can't change which addresses are allowed.
  testkit::ClearedSetting site("SITE_URL");
  // The standard program "true" exits with success at once, so the test opens no browser.
  f.app.url_opener = "true";
  EXPECT_EQ(outcome(f.call("open_site_url", {{"pathOrUrl", " /news?from=launcher "}})), "null");
  EXPECT_EQ(outcome(f.call("open_site_url", {{"pathOrUrl", "https://evil.example/"}})), "error url-not-allowed");
  // A path without a program makes the start itself fail, which has an error code different from
  // that of a refused address.
  f.app.url_opener = (f.dir / "no-such-opener").string();
  EXPECT_EQ(outcome(f.call("open_site_url", {{"pathOrUrl", "/news"}})), "error open-failed");
}

TEST(Dispatcher, RestartAndNoticeAcknowledgement) {
  AppFixture f;
  f.launcher->cleanup_status.set({"done", 42, true});
  EXPECT_EQ(outcome(f.call("ack_legacy_cleanup_notice")), "null");
  EXPECT_EQ(f.launcher->cleanup_status.get(), (legacy_cleanup::CleanupStatus{"done", 42, false}));
  bool answered = false;
  // Calls the handler directly, because the fixture's call() waits for an answer and
  // restart_launcher gives none; it would block forever.
  EXPECT_TRUE(
      invoke_handler(f.app, f.launcher, "restart_launcher", Sorted::object(), [&](Answer) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_EQ(f.shell.calls().back(), "restart");
}

TEST(Dispatcher, NoticeAcknowledgementIsStored) {
  AppFixture f;
  // Built from the same data and games folders as the fixture's launcher, so the command and the
  // test work on the same stored state.
  const auto env = legacy_cleanup::CleanupEnv::from_system(f.dir / "data", f.dir / "games");
  ASSERT_TRUE(legacy_cleanup::save_state_atomic(env, {.done = true, .freedBytes = 42, .noticePending = true}));
  // The state was saved after the launcher had been built, so the copy in memory is set by hand to
  // match it.
  f.launcher->cleanup_status.set({"done", 42, true});
  EXPECT_EQ(outcome(f.call("ack_legacy_cleanup_notice")), "null");
  EXPECT_EQ(f.launcher->cleanup_status.get(), (legacy_cleanup::CleanupStatus{"done", 42, false}));
  // Read back from disk: the pending flag is gone, while the done mark and the 42 freed bytes
  // survive.
  EXPECT_EQ(legacy_cleanup::load_state(env), (legacy_cleanup::MigrationState{.done = true, .freedBytes = 42}));
}

}  // namespace
}  // namespace cv::app
