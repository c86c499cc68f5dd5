// The play command against a real game process (the stand-in game program) and the fake account API.

#include "commands/play.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <nlohmann/json.hpp>

#include "app_fixture.hpp"
#include "fake_api.hpp"
#include "https_server.hpp"
#include "install/control.hpp"
#include "install_fixture.hpp"
#include "log_capture.hpp"
#include "session_store.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using testkit::ClearedSetting;
using testkit::ScopedEnv;

// CVTEST_BIN_DIR has to be set before the tests run, because a null pointer from getenv is no
// valid source for a path.
fs::path fake_game() { return fs::path(std::getenv("CVTEST_BIN_DIR")) / "moltrix-fake-game"; }

// Payloads are compared as text, so an expected string must have the same member order and spacing
// as the event. A match anywhere in the list is enough; order and repeats are not checked.
bool has_event(const std::vector<testkit::FakeShell::Event>& events, std::string_view name, std::string_view payload) {
  return std::ranges::any_of(events, [&](const auto& e) { return e.name == name && e.payload == payload; });
}

// A launcher whose channel "playtest" holds the stand-in game as its program, signed in to `api`.
class PlayFixture {
 public:
  // Both exit delays are zero so that a closing launcher reaches force_exit without a real wait.
  // The replacement callback fulfils a promise instead of ending the test process. It holds its
  // own share of the promise, so it stays valid even if it outlives the fixture. A promise can be
  // fulfilled once only, so a test may let the launcher close once per fixture.
  explicit PlayFixture(const std::string& api)
      : fixture_(net::Endpoints{.api = api, .cdn = {}, .relay_api = api + "/relay", .relay_host = "relay.test:7000"}) {
    fixture_.app.exit_request_delay = std::chrono::milliseconds(0);
    fixture_.app.exit_force_delay = std::chrono::milliseconds(0);
    fixture_.app.force_exit = [forced = forced_] { forced->set_value(); };
    install("moltrix");
  }

  // May be called again in one test, to change the game name in the manifest or to put back a
  // program that was removed or spoiled. The real program is copied last and replaces whatever
  // bin/game held before.
  void install(const std::string& game) {
    const auto folder = install_folder(launcher(), "playtest");
    fs::create_directories(install::state_dir(folder.root));
    Manifest manifest = testkit::make_build({{"bin/game", "x"}});
    manifest.game = game;
    manifest.exe = "bin/game";
    testkit::save_installed(folder, manifest);
    root_ = folder.root;
    fs::create_directories(root_ / "bin");
    fs::copy_file(fake_game(), root_ / "bin/game", fs::copy_options::overwrite_existing);
  }

  // Puts a made-up session in place without asking the API, which suits a server whose answers are
  // scripted. With remember on and the session saved, there is also a file on disk, so a test can
  // see whether play removes it.
  void sign_in(std::string token = "tok") {
    launcher().session.set(Session{std::move(token), "ann", 7});
    launcher().settings.with([](Settings& s) { s.remember = true; });
    save_session(launcher());
  }

  // The game waits at this FIFO until release().
  void hold() {
    // The FIFO must exist and its path must be in the environment before play() starts the game,
    // since the child gets its environment at the start.
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    hold_env_.emplace("FAKE_GAME_HOLD", fifo_.string());
    // A held game outlasts these 20 ms, so play() takes the road of a running game and leaves the
    // end to the watcher.
    fixture_.app.startup_window = std::chrono::milliseconds(20);
  }
  void release() {
    // Opening a FIFO for writing blocks until a reader has it open, so this cannot run ahead of
    // the game. Closing it again gives the reader its end of file.
    const int fd = ::open(fifo_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  // Read this only after the game is known to have ended: the parse throws on a missing or
  // half-written record.
  nlohmann::json recorded() const { return nlohmann::json::parse(testkit::read_text(record_)); }

  // Waits for the watcher's last step on each road.
  bool wait_call(std::string_view call) {
    // The limit is generous because it is reached only when the test fails; a call that arrives
    // ends the loop at the next look.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto calls = fixture_.shell.calls();
      if (std::ranges::find(calls, call) != calls.end()) return true;
      // The predicate is false for every list of events, so this serves as a pause of about 5 ms
      // between two looks at the calls.
      fixture_.shell.wait_events([](auto&) { return false; }, std::chrono::milliseconds(5));
    }
    return false;
  }
  // Waiting does not consume the future, so the answer stays true once the forced exit has
  // happened.
  bool forced_exit() { return forced_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready; }

  Launcher& launcher() { return *fixture_.launcher; }
  Answer play() { return fixture_.call("play"); }

  // The order of these members matters. The folder comes first because the paths and HOME are made
  // from it, and the environment is set up before fixture_ so that the launcher is created under
  // it. Destruction runs the other way, so the launcher goes before the variables are restored and
  // the folder is removed.
  testkit::TempDir temp_;
  ScopedEnv home_{"HOME", temp_.path().string()};
  // Cleared so that values from the shell that runs the tests cannot change the arguments, the log
  // or the graphics choice. Tests set their own under a prefixed name, as in CINDERVOX_GAME_ARGS.
  ClearedSetting game_args_{"GAME_ARGS"};
  ClearedSetting game_log_{"GAME_LOG"};
  ClearedSetting pc_class_{"PC_CLASS"};
  fs::path record_ = temp_.path() / "record.json";
  fs::path fifo_ = temp_.path() / "hold";
  ScopedEnv record_env_{"FAKE_GAME_RECORD", record_.string()};
  ScopedEnv exit_env_{"FAKE_GAME_EXIT", std::nullopt};
  ScopedEnv signal_env_{"FAKE_GAME_SIGNAL", std::nullopt};
  // Empty until hold(), so a game started without it does not wait.
  std::optional<ScopedEnv> hold_env_;
  testkit::LogCapture log_;
  // Shared with the force_exit callback. The future has to be taken once, here, because a second
  // get_future on the same promise throws.
  std::shared_ptr<std::promise<void>> forced_ = std::make_shared<std::promise<void>>();
  std::future<void> forced_future_ = forced_->get_future();
  testkit::AppFixture fixture_;
  // Set by install() to the folder of the installed channel; tests use it to spoil or move the
  // program.
  fs::path root_;
};

class Play : public ::testing::Test {
 protected:
  // The folder must exist before the API is given its path, and the API must have an address
  // before the launcher is built on it, hence this order of the three.
  testkit::TempDir reports_;
  testkit::FakeApi api_{{"--account", "ann:pw", "--reports", reports_.path().string()}};
  PlayFixture f_{api_.base()};

  // Logs in through the API itself, so the token is one that this server issued and will accept
  // when play asks for a launch code. The invented token of PlayFixture::sign_in would be unknown
  // to it.
  void sign_in() {
    auto session = api::api_post(f_.launcher().client, api_.base(), "/auth/login",
                                 json::Ordered{{"name", "ann"}, {"password", "pw"}}, std::nullopt, read_session);
    ASSERT_TRUE(session) << session.error().render();
    f_.launcher().session.set(*session);
  }
};

TEST_F(Play, RefusesWhileATaskOrAGameRuns) {
  f_.launcher().task_control.set(std::make_shared<Control>());
  f_.launcher().game_running = true;
  // With both a task and a game present the task decides the answer. No one is signed in here, so
  // both refusals also come before the session is looked at.
  EXPECT_EQ(f_.play().error(), "busy");
  f_.launcher().task_control.set(nullptr);
  EXPECT_EQ(f_.play().error(), "running");
  // The flag belongs to the game that is already running, so a refused start must not clear it.
  EXPECT_TRUE(f_.launcher().game_running);
}

TEST_F(Play, RefusalsBeforeTheLaunchCodeLeaveNoGameRunning) {
  sign_in();
  f_.install("MOLTRIX");
  // The name is compared with its case: "moltrix" is accepted elsewhere in these tests, "MOLTRIX"
  // is not.
  EXPECT_EQ(f_.play().error(), "this build is not MOLTRIX");
  fs::remove_all(f_.root_ / ".cvl");
  EXPECT_EQ(f_.play().error(), "not-installed");
  // Asked twice on purpose. Had the first refusal left game_running set, the second answer would
  // be "running".
  EXPECT_EQ(f_.play().error(), "not-installed");
  f_.install("moltrix");
  // The build is whole again, so the absent session is the only reason left for a refusal.
  f_.launcher().session.set(std::nullopt);
  EXPECT_EQ(f_.play().error(), "session-expired");
  EXPECT_FALSE(f_.launcher().game_running);
  // The game writes this record when it runs, so its absence shows that no refusal came after a
  // start.
  EXPECT_FALSE(fs::exists(f_.record_));
}

TEST_F(Play, RunningGameIsHandedToTheWatcherAndTheLauncherClosesAfterACleanEnd) {
  sign_in();
  f_.hold();
  f_.launcher().pending_join_code.set("AB12CD");
  ScopedEnv args("CINDERVOX_GAME_ARGS", "--fullscreen -- --foo");
  ScopedEnv weak("MOLTRIX_PC_CLASS", "weak");
  f_.launcher().sysinfo_cache.set(SystemInfo{});

  // Success carries a JSON null, so the test looks at the value and not just at the absence of an
  // error.
  ASSERT_TRUE(f_.play().value().is_null());
  EXPECT_TRUE(f_.launcher().game_running);
  // The join code is used up once the game runs; otherwise the next start would join the same
  // squad again.
  EXPECT_EQ(f_.launcher().pending_join_code.get(), std::nullopt);
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game", R"({"running":true})"));
  // The game is still held, so this is the whole list so far. The second hide and the exit may
  // come only after release().
  EXPECT_EQ(f_.fixture_.shell.calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(f_.log_.contains("/games/playtest/bin/game compat="));
  EXPECT_TRUE(f_.log_.contains("compat=true (weak)"));
  EXPECT_TRUE(f_.log_.contains("running; hiding launcher and watching exit (autoCloseOnLaunch=true)"));

  f_.release();
  ASSERT_TRUE(f_.forced_exit());
  // The first hide belongs to the start, the second to the closing after the clean end, just
  // before the exit.
  EXPECT_EQ(f_.fixture_.shell.calls(), (std::vector<std::string>{"hide", "hide", "exit 0"}));
  EXPECT_FALSE(f_.launcher().game_running);
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game",
                        R"({"code":0,"crashed":false,"fallback":false,"running":false,"startFailed":false})"));
  EXPECT_TRUE(f_.log_.contains("launcher: game ended code=Some(0) signal=None crashed=false compat=true"));
  EXPECT_TRUE(f_.log_.contains("exited cleanly; closing launcher (autoCloseOnLaunch=true)"));

  const auto game = f_.recorded();
  // The player's arguments "--fullscreen -- --foo" are split at the "--". The launcher's rendering
  // arguments go before the player's first part, and its quality and squad arguments go right
  // after the separator, ahead of --foo. The order is part of what is checked.
  EXPECT_EQ(game["args"], nlohmann::json({"--rendering-method", "gl_compatibility", "--fullscreen", "--",
                                          "--auto-quality=low", "--join-squad=AB12CD", "--foo"}));
  // The working directory comes back with links resolved, so the expected path is made canonical
  // as well; a temporary folder may lie behind a link.
  EXPECT_EQ(fs::path(game["cwd"].get<std::string>()), fs::canonical(f_.root_));
  EXPECT_EQ(game["leader"], true);
  EXPECT_EQ(game["streams"], nlohmann::json({"/dev/null", "/dev/null", "/dev/null"}));
  const auto& env = game["env"];
  const std::string code = env["MOLTRIX_LAUNCH_CODE"];
  EXPECT_EQ(code.size(), 32u);
  // The same code and address are given under all three prefixes, so a game that reads any one of
  // them finds both.
  for (const char* prefix : {"MOLTRIX_", "ZORVAN_", "CINDERVOX_"}) {
    EXPECT_EQ(env[std::string(prefix) + "LAUNCH_CODE"], code);
    EXPECT_EQ(env[std::string(prefix) + "API"], api_.base());
  }
  EXPECT_EQ(env["HOME"], f_.temp_.path().string());
  // The launch code is a credential that travels in the environment. It must not reach the log,
  // even though the start is logged.
  EXPECT_FALSE(f_.log_.contains(code));
}

TEST_F(Play, CrashWithoutAutoCloseFallsBackReportsAndRestoresTheWindow) {
  sign_in();
  f_.hold();
  ScopedEnv exit("FAKE_GAME_EXIT", "1");
  f_.launcher().settings.with([](Settings& s) {
    s.autoCloseOnLaunch = false;
    s.crashReports = true;
  });

  // With autoCloseOnLaunch off, the launcher is minimized and not hidden, so one unminimize is
  // enough to bring it back.
  ASSERT_TRUE(f_.play().value().is_null());
  EXPECT_EQ(f_.fixture_.shell.calls(), std::vector<std::string>{"minimize"});
  EXPECT_FALSE(f_.log_.contains("hiding launcher"));
  f_.release();
  // The report and the window are awaited one after the other, each with its own limit, so the
  // checks below do not race with the watcher.
  ASSERT_TRUE(f_.fixture_.shell.wait_events(
      [](const auto& events) { return has_event(events, "report_sent", R"({"kind":"crash"})"); }));
  ASSERT_TRUE(f_.wait_call("unminimize"));
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game",
                        R"({"code":1,"crashed":true,"fallback":true,"running":false,"startFailed":false})"));
  EXPECT_EQ(f_.fixture_.shell.calls(), (std::vector<std::string>{"minimize", "unminimize"}));
  EXPECT_TRUE(f_.launcher().settings.get().crashFallback);
  // The fallback is also looked for in the settings file, because it has to survive a restart of
  // the launcher.
  EXPECT_NE(testkit::read_text(f_.fixture_.settings_file()).find(R"("crashFallback": true)"), std::string::npos);
  // Here compat describes the run that has just ended, so it is false although crashFallback is
  // already set. The signal is null because the game left with an exit code.
  EXPECT_EQ(json::to_text(*f_.launcher().last_exit.get()), R"({"code":1,"compat":false,"crashed":true,"signal":null})");
  EXPECT_FALSE(f_.launcher().game_running);
  const auto report = nlohmann::json::parse(testkit::read_text(reports_.path() / "report-1.json"));
  EXPECT_EQ(report["kind"], "crash");
  EXPECT_EQ(report["exitCode"], 1);
  EXPECT_EQ(report["graphics"]["graphics"]["reason"], "crash");
}

TEST_F(Play, KilledGameWithAutoCloseNeedsAttention) {
  sign_in();
  f_.hold();
  // A process killed by a signal has no exit code, which is why the event below carries null for
  // it and still says crashed.
  ScopedEnv signal("FAKE_GAME_SIGNAL", "9");
  ASSERT_TRUE(f_.play().value().is_null());
  f_.release();
  ASSERT_TRUE(f_.wait_call("focus"));
  // The window was hidden at the start, so it needs show and unminimize before focus. Focus is the
  // last of the calls, so once it has been seen the list can be compared as a whole.
  EXPECT_EQ(f_.fixture_.shell.calls(), (std::vector<std::string>{"hide", "show", "unminimize", "focus"}));
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game",
                        R"({"code":null,"crashed":true,"fallback":true,"running":false,"startFailed":false})"));
  EXPECT_TRUE(f_.log_.contains("needs attention (crashed=true fallback=true relay=false); restoring launcher window"));
}

TEST_F(Play, TwoStartsAtOnceGiveOneGame) {
  sign_in();
  // Holding the game keeps it running until both answers are in. A game that ended early could let
  // the second start succeed as well.
  f_.hold();
  auto first = std::async(std::launch::async, [&] { return f_.play(); });
  auto second = std::async(std::launch::async, [&] { return f_.play(); });
  std::vector<Answer> answers = {first.get(), second.get()};
  // Which thread wins is open, so the answers are counted and not looked at by position: one
  // success and one "running".
  EXPECT_EQ(std::ranges::count_if(answers, [](const Answer& a) { return a.has_value(); }), 1);
  EXPECT_EQ(std::ranges::count_if(answers, [](const Answer& a) { return !a && a.error() == "running"; }), 1);
  f_.release();
  ASSERT_TRUE(f_.forced_exit());
}

TEST_F(Play, ImmediateErrorExitIsStartFailedAndKeepsTheJoinCode) {
  sign_in();
  ScopedEnv exit("FAKE_GAME_EXIT", "1");
  // The window is far longer than the game needs to fail, so a slow machine cannot turn this into
  // a game that counts as running.
  f_.fixture_.app.startup_window = std::chrono::seconds(20);
  f_.launcher().pending_join_code.set("AB12CD");
  EXPECT_EQ(f_.play().error(), "start-failed");
  EXPECT_FALSE(f_.launcher().game_running);
  // A start that failed has not used the join code, so it stays for the next try.
  EXPECT_EQ(f_.launcher().pending_join_code.get(), "AB12CD");
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game",
                        R"({"code":1,"crashed":true,"fallback":true,"running":false,"startFailed":true})"));
  EXPECT_TRUE(f_.log_.contains("exited immediately with error (exit status: 1); keeping launcher open"));
  // The window was not touched, since the launcher hides only once the game is running or has
  // ended cleanly.
  EXPECT_TRUE(f_.fixture_.shell.calls().empty());
}

TEST_F(Play, ImmediateCleanExitClosesOnlyWithAutoClose) {
  sign_in();
  f_.fixture_.app.startup_window = std::chrono::seconds(20);
  // This half has to come first: the calls must still be empty here, and only the second half
  // fulfils the one promise of a forced exit.
  f_.launcher().settings.with([](Settings& s) { s.autoCloseOnLaunch = false; });
  EXPECT_TRUE(f_.play().value().is_null());
  EXPECT_TRUE(has_event(f_.fixture_.shell.events(), "game",
                        R"({"code":0,"crashed":false,"fallback":false,"running":false,"startFailed":false})"));
  EXPECT_TRUE(f_.fixture_.shell.calls().empty());

  f_.launcher().settings.with([](Settings& s) { s.autoCloseOnLaunch = true; });
  EXPECT_TRUE(f_.play().value().is_null());
  ASSERT_TRUE(f_.forced_exit());
  // There is one hide, not two as with a game that kept running, because the launcher was not
  // hidden before this clean exit.
  EXPECT_EQ(f_.fixture_.shell.calls(), (std::vector<std::string>{"hide", "exit 0"}));
  EXPECT_TRUE(f_.log_.contains("handed off cleanly (exit status: 0); closing launcher (autoCloseOnLaunch=true)"));
  EXPECT_FALSE(f_.launcher().game_running);
}

TEST_F(Play, ProgramThatCannotStart) {
  sign_in();
  const fs::path outside = f_.temp_.path() / "outside";
  // A copy that can really run, so the link case below is refused for where the link leads and not
  // for what it leads to.
  fs::copy_file(fake_game(), outside);
  const std::pair<const char*, std::function<void()>> cases[] = {
      {"missing", [&] { fs::remove(f_.root_ / "bin/game"); }},
      {"not executable", [&] { testkit::write_text(f_.root_ / "bin/game", "x"); }},
      {"link out of the folder",
       [&] {
         fs::remove(f_.root_ / "bin/game");
         fs::create_symlink(outside, f_.root_ / "bin/game");
       }},
  };
  for (const auto& [name, prepare] : cases) {
    f_.install("moltrix");
    prepare();
    EXPECT_EQ(f_.play().error(), "start-failed") << name;
    EXPECT_FALSE(f_.launcher().game_running) << name;
    EXPECT_FALSE(fs::exists(f_.record_)) << name;
    // Clears the link too. Otherwise the next install would copy through it and overwrite the file
    // outside.
    fs::remove_all(f_.root_ / "bin");
  }
  EXPECT_TRUE(f_.log_.contains("/games/playtest/bin/game: not a regular file"));

  // A folder that the player moved elsewhere and linked back holds the program like any other.
  f_.install("moltrix");
  fs::rename(f_.root_ / "bin", f_.temp_.path() / "moved");
  // The link is now the folder, and the game in it is a regular file. In the case above it was the
  // program itself that was a link.
  fs::create_directory_symlink(f_.temp_.path() / "moved", f_.root_ / "bin");
  // The game ends within this window, so its record is complete by the time play() returns.
  f_.fixture_.app.startup_window = std::chrono::seconds(20);
  f_.launcher().settings.with([](Settings& s) { s.autoCloseOnLaunch = false; });
  EXPECT_TRUE(f_.play().has_value());
  EXPECT_TRUE(fs::exists(f_.record_));
}

// The account API scripted per answer.
class PlayLaunchCode : public ::testing::Test {
 protected:
  testkit::HttpsServer api_;
  PlayFixture f_{api_.url("")};
};

TEST_F(PlayLaunchCode, AnswersOfTheAccountApi) {
  struct Case {
    const char* name;
    testkit::Reply reply;
    std::string expected;
    // Says whether the session must survive, both in memory and in its file.
    bool session_kept;
  };
  // Only a bare 401 and the error "session-expired" sign the player out. Another error code is
  // passed on as it stands, 503 becomes "http-503", and both an empty 404 and a success without a
  // code count as "network".
  const Case cases[] = {
      {"401 empty", {.status = 401}, "session-expired", false},
      {"session-expired", {.status = 403, .body = R"({"error":"session-expired"})"}, "session-expired", false},
      {"own code", {.status = 403, .body = R"({"error":"launch-code-invalid"})"}, "launch-code-invalid", true},
      {"503 empty", {.status = 503}, "http-503", true},
      {"404 empty", {.status = 404}, "network", true},
      {"no code", {.status = 200, .body = R"({"other":1})"}, "network", true},
  };
  for (const Case& c : cases) {
    // Needed on each turn, because the first two cases drop the session and its file.
    f_.sign_in();
    api_.push(c.reply);
    EXPECT_EQ(f_.play().error(), c.expected) << c.name;
    EXPECT_EQ(f_.launcher().session.get().has_value(), c.session_kept) << c.name;
    EXPECT_EQ(fs::exists(f_.fixture_.session_file()), c.session_kept) << c.name;
    EXPECT_FALSE(f_.launcher().game_running) << c.name;
  }
  // Comes from the last case, whose body is valid JSON without the member that play needs.
  EXPECT_TRUE(f_.log_.contains("launcher api: ") && f_.log_.contains("missing field `code`"));
  const auto requests = api_.requests();
  // One request per case: no answer here, not even the 503, is tried again.
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].target, "/auth/launch");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer tok");
}

TEST_F(PlayLaunchCode, RelayRouteWithAByteOrderMarkedAnswer) {
  f_.sign_in();
  f_.fixture_.app.startup_window = std::chrono::seconds(20);
  f_.launcher().settings.with([](Settings& s) { s.route = "relay"; });
  // The body starts with the three bytes of a UTF-8 byte order mark, which must be skipped before
  // parsing. The escaped quotes and the space in the code check that the game receives the decoded
  // text, LC "1".
  api_.push({.status = 200,
             .body = "\xEF\xBB\xBF"
                     R"({"code":"LC \"1\""})"});
  ASSERT_TRUE(f_.play().value().is_null());
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].target, "/relay/auth/launch");
  const auto game = f_.recorded();
  EXPECT_EQ(game["env"]["ZORVAN_LAUNCH_CODE"], R"(LC "1")");
  EXPECT_EQ(game["env"]["MOLTRIX_API"], api_.url("/relay"));
  // No engine arguments apply, so the list begins with the separator itself, and the relay address
  // follows it as an argument for the game.
  EXPECT_EQ(game["args"], nlohmann::json({"--", "--host-address=relay.test:7000"}));
  // The game has ended cleanly and auto-close is on, so the exit is awaited before the fixture
  // goes away.
  ASSERT_TRUE(f_.forced_exit());
}

}  // namespace
}  // namespace cv::app
