/*
 * Runs whole launcher starts in temporary home folders and checks what they leave behind: the
 * Launcher's state, settings.json, the log and the exit code. Tests of the state alone use
 * start_launcher, mostly through the fixture; those of exit codes or of a second launcher go
 * through app_main, whose callback receives the state and the Instance. HOME belongs to the whole
 * process and feeds the fresh settings, so expected values are computed after it is set. Where the
 * test runs as root, the permission tests fork a child that gives up its rights. The last tests
 * parse arguments and folders without a start.
 */
#include "startup.hpp"

#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <sstream>

#include "clock.hpp"
#include "log.hpp"
#include "testkit.hpp"
#include "text.hpp"
#include "version.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// Flushes first, so that lines still held by the logger are in the file. The first word of each
// line is cut off, as it varies between runs; a line without a space stays whole, because npos + 1
// wraps to 0.
std::vector<std::string> log_lines(const fs::path& file) {
  log::flush();
  std::istringstream in(read_text(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

struct Player {
  uid_t uid;
  gid_t gid;
};

// Root opens any file: as root, a test of what a player cannot open runs in a child process that has become nobody.
std::optional<Player> as_root_becomes() {
  // Nothing to change: the test already runs as an ordinary player.
  if (::geteuid() != 0) return std::nullopt;
  const passwd* nobody = ::getpwnam("nobody");
  // The fixed numbers serve systems that have no account of that name.
  return nobody ? Player{nobody->pw_uid, nobody->pw_gid} : Player{65534, 65534};
}

// Gives `tree` and all in it to the player whom `as_player` runs as.
void give_to_player(const fs::path& tree) {
  const std::optional<Player> player = as_root_becomes();
  if (!player) return;
  // lchown changes a link itself and not its target, so it also works on a dangling link.
  ASSERT_EQ(::lchown(tree.c_str(), player->uid, player->gid), 0) << tree;
  // symlink_status does not follow links, so a link to a folder is not walked into. The recursive
  // iterator below does not follow them by default either.
  if (!fs::is_directory(fs::symlink_status(tree))) return;
  for (const auto& entry : fs::recursive_directory_iterator(tree))
    ASSERT_EQ(::lchown(entry.path().c_str(), player->uid, player->gid), 0) << entry.path();
}

// Runs `body` as a player who is not root; a failure in the child process fails the test.
void as_player(const std::function<void()>& body) {
  const std::optional<Player> player = as_root_becomes();
  // Without root no child is needed, and failures in the body count for the test directly.
  if (!player) return body();
  const testing::TestResult& result = *testing::UnitTest::GetInstance()->current_test_info()->result();
  // Taken before the fork. The child's results are lost with its memory, so it compares its own
  // count with this one and reports any new entry through its exit code.
  const int failures = result.total_part_count();
  const pid_t child = ::fork();
  if (child == 0) {
    // The order is fixed: after setuid the process no longer has the right to change its groups.
    // If any step fails the body is not run, since it would then test with root's rights.
    const bool dropped = ::setgroups(0, nullptr) == 0 && ::setgid(player->gid) == 0 && ::setuid(player->uid) == 0;
    if (dropped) body();
    // _exit does not flush stdio, so without this the child's failure messages could be lost. It
    // also skips the exit handlers that the child inherited from the test program.
    std::fflush(stdout);
    ::_exit(dropped && result.total_part_count() == failures ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "failed as the player (above)";
}

// Binding creates the file and closing does not remove it. What stays is a socket file that nobody
// listens on, as after a launcher that was killed.
void leave_socket(const fs::path& at) {
  const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{.sun_family = AF_UNIX, .sun_path = {}};
  // Copies at most one byte less than the array holds; as the array is zeroed, the path always
  // ends in a NUL.
  std::strncpy(address.sun_path, at.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
  ::close(socket);
}

// Each start gets a home folder of its own.
class Startup : public ::testing::Test {
 protected:
  struct Home {
    fs::path home;
    // The folder that data_folder picks when no XDG data folder is given, as in the starts of this
    // fixture.
    fs::path data() const { return home / ".local" / "share" / "moltrix-launcher"; }
  };
  // A fresh home folder, also made HOME (restored at the end of the test).
  Home new_home() {
    // The counter lets one test make several homes, for instance one for each row of a table.
    Home home{dir_ / ("home" + std::to_string(++homes_))};
    // Makes the data folder as well, so that a test can put files there before the start.
    fs::create_directories(home.data());
    ::setenv("HOME", home.home.c_str(), 1);
    return home;
  }
  // A start that fails is recorded as a test failure and returned as null. The log is flushed so
  // that its file is complete when the test reads it.
  static std::shared_ptr<Launcher> start(const Home& home, std::vector<std::string> args = {"moltrix-launcher"}) {
    auto launcher = start_launcher({.args = std::move(args), .home = home.home});
    EXPECT_TRUE(launcher) << launcher.error().render();
    log::flush();
    return launcher ? *launcher : nullptr;
  }
  // A second start beside a first that never answers: its wait runs on a clock that the test moves.
  struct SecondStart {
    int code = -1;
    bool ran = false;  // as a launcher
    std::string err;   // its standard error
    std::chrono::nanoseconds waited{};
    std::optional<Error> first_unreachable;  // why later starts could not reach the first
  };
  // Nests two starts. The outer app_main is the first launcher; it never calls serve, so it leaves
  // the second unanswered. The second runs inside the first's callback, on another thread and on
  // the manual clock. Its exit code is returned by that callback, passes through the outer
  // app_main and ends in code.
  static SecondStart second_start_beside_a_silent_first(const Home& home) {
    SecondStart second;
    const auto clock = std::make_shared<testkit::ManualClock>();
    const auto started = clock->now();
    second.code =
        app_main({.args = {"moltrix-launcher"}, .home = home.home}, [&](std::shared_ptr<Launcher>, Instance& first) {
          second.first_unreachable = first.unreachable();
          // Begins only once the first launcher is up, so that its start-up messages are not taken
          // for the second's.
          testing::internal::CaptureStderr();
          // app_main blocks until the second start ends, so it needs its own thread while this one
          // moves the clock.
          auto running = std::async(std::launch::async, [&] {
            return app_main({.args = {"moltrix-launcher"}, .home = home.home, .clock = clock},
                            [&](std::shared_ptr<Launcher>, Instance&) {
                              second.ran = true;
                              return 0;
                            });
          });
          // The clock moves only to a wait of the second start's, so that its start-up costs no time on it,
          // however slow the build.
          while (running.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            if (clock->sleeping())
              clock->wake_next();
            else
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          // The result is collected before the captured text, so the second start has finished
          // writing by then.
          const int code = running.get();
          second.err = testing::internal::GetCapturedStderr();
          return code;
        });
    // Nothing else moves this clock, so the difference is exactly the time that the second start
    // spent waiting.
    second.waited = clock->now() - started;
    return second;
  }
  // A start writes its own version into the settings, so expected settings need it too.
  static Settings stamped(Settings settings) {
    settings.lastVersion = kLauncherVersion;
    return settings;
  }

  // Declared first and so destroyed last, after the environment has been restored.
  testkit::TempDir dir_;
  testkit::ClearedSetting platform_{"PLATFORM"};
  testkit::ClearedSetting log_urls_{"LOG_URLS"};
  // Unsets HOME for the test and restores the old value at its end. That also undoes the plain
  // setenv calls made in between.
  testkit::ScopedEnv home_env_{"HOME", std::nullopt};
  int homes_ = 0;
};

TEST_F(Startup, SettingsAndTheVersionStamp) {
  // Made before the loop changes HOME. That does no harm, because these values reach the launcher
  // through settings.json and are not computed again.
  Settings older = Settings::fresh();
  older.language = "en";
  older.lastVersion = "1.3.1";
  // Not in the form that the launcher writes: it is on one line and leaves out keys that have
  // defaults. Any rewrite would therefore change the text, which is how "untouched" can be told
  // apart.
  const std::string current_text = R"({"installDir":"/games","limitMBps":0,"language":"en","channel":"stable",)"
                                   R"("remember":false,"lastVersion":"1.3.2"})";
  enum class File { written, untouched, folder };
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> prepare;
    // Set when something was at settings.json that does not carry the current version, even if it
    // could not be read. A first start has nothing there and reports no update.
    std::optional<std::string> updated_to;
    std::function<Settings()> settings;  // what the launcher starts with (fresh ones depend on HOME)
    File file;                           // settings.json afterwards
  };
  const auto fresh = [] { return stamped(Settings::fresh()); };
  // Invalid or unreadable settings do not stop the start: it goes on with fresh ones. In the last
  // case a folder has the file's name, so both reading and writing fail, and the folder must
  // survive.
  const Case cases[] = {
      {"first start", [](const fs::path&) {}, std::nullopt, fresh, File::written},
      {"upgrade", [&](const fs::path& d) { write_text(d / "settings.json", *settings_to_json(older)); }, "1.3.2",
       [&] { return stamped(older); }, File::written},
      {"same version", [&](const fs::path& d) { write_text(d / "settings.json", current_text); }, std::nullopt,
       [&] { return *settings_from_json(current_text); }, File::untouched},
      {"invalid", [](const fs::path& d) { write_text(d / "settings.json", "{\"installDir\":"); }, "1.3.2", fresh,
       File::written},
      {"unreadable", [](const fs::path& d) { fs::create_directory(d / "settings.json"); }, "1.3.2", fresh,
       File::folder},
  };
  for (const Case& c : cases) {
    const Home home = new_home();
    c.prepare(home.data());
    auto launcher = start(home);
    ASSERT_TRUE(launcher) << c.name;
    EXPECT_EQ(launcher->launcher_updated_to, c.updated_to) << c.name;
    EXPECT_EQ(launcher->settings.get(), c.settings()) << c.name;
    const fs::path file = home.data() / "settings.json";
    if (c.file == File::folder)
      EXPECT_TRUE(fs::is_directory(file)) << c.name;
    else
      EXPECT_EQ(read_text(file), c.file == File::written ? *settings_to_json(c.settings()) : current_text) << c.name;
    EXPECT_FALSE(launcher->session.get()) << c.name;
    EXPECT_EQ(launcher->launcher_dir, home.data());
    EXPECT_EQ(launcher->cleanup_status.get(), legacy_cleanup::CleanupStatus{});
    // The same two lines in each case: settings that are broken or cannot be replaced add no line
    // of their own.
    EXPECT_EQ(log_lines(home.data() / "launcher.log"),
              (std::vector<std::string>{"launcher: start 1.3.2 on linux-x86_64",
                                        "launcher: config ~/.local/share/moltrix-launcher session=false"}))
        << c.name;
  }
}

TEST_F(Startup, OlderLaunchersSettingsPresent) {
  const Home home = new_home();
  // The imported file deliberately holds an install folder as well. It must not be taken over; the
  // log only mentions that there was one.
  write_text(home.home / ".local/share/cindervox-launcher/settings.json",
             R"({"language":"en","motion":false,"limitMBps":3,"route":"relay","channel":"playtest",)"
             R"("installDir":" /old/games "})");
  auto launcher = start(home);
  ASSERT_TRUE(launcher);
  Settings expected = stamped(Settings::fresh());
  expected.language = "en";
  expected.motion = false;
  expected.limitMBps = 3;
  expected.route = "relay";
  EXPECT_EQ(launcher->settings.get(), expected);
  EXPECT_EQ(read_text(home.data() / "settings.json"), *settings_to_json(expected));
  // The import counts as an update, although this launcher's own folder held no settings before.
  EXPECT_EQ(launcher->launcher_updated_to, "1.3.2");
  // The imported limit already applies in this start: 3 << 20 = 3,145,728.
  EXPECT_EQ(launcher->rate_limit->load(), 3u << 20);
  EXPECT_EQ(launcher->cleanup_status.get(), legacy_cleanup::CleanupStatus{});
  EXPECT_EQ(
      log_lines(home.data() / "launcher.log"),
      (std::vector<std::string>{
          "launcher: start 1.3.2 on linux-x86_64",
          "launcher: migrated safe prefs from ~/.local/share/cindervox-launcher (legacy_install_dir_present=true)",
          "launcher: config ~/.local/share/moltrix-launcher session=false"}));
}

TEST_F(Startup, CleanupStatusFromTheMigrationState) {
  // The state is "done" only when the file says done and a notice is pending; either one alone
  // gives "idle". The freed bytes are passed on in all three cases.
  const std::pair<std::string, legacy_cleanup::CleanupStatus> cases[] = {
      {R"({"done":true,"freedBytes":42,"noticePending":true})", {"done", 42, true}},
      {R"({"done":true,"freedBytes":42})", {"idle", 42, false}},
      {R"({"freedBytes":42,"noticePending":true})", {"idle", 42, true}},
  };
  for (const auto& [state, status] : cases) {
    const Home home = new_home();
    write_text(home.data() / "migration/cindervox_removed.json", state);
    EXPECT_EQ(start(home)->cleanup_status.get(), status) << state;
  }
}

TEST_F(Startup, FailedImportIsLoggedAndTheStateStillRead) {
  const Home home = new_home();
  write_text(home.home / ".local/share/cindervox-launcher/settings.json", R"({"language":"en"})");
  // A migration folder that cannot hold the state file: the import cannot save.
  write_text(home.data() / "migration", "");
  auto launcher = start(home);
  // The language stays the default although the old file says "en": an import that cannot be saved
  // is not applied.
  EXPECT_EQ(launcher->settings.get(), stamped(Settings::fresh()));
  // A failed import does not count as an update either.
  EXPECT_EQ(launcher->launcher_updated_to, std::nullopt);
  EXPECT_EQ(log_lines(home.data() / "launcher.log"),
            (std::vector<std::string>{"launcher: start 1.3.2 on linux-x86_64",
                                      "launcher: legacy config migration error: Not a directory (os error 20)",
                                      "launcher: config ~/.local/share/moltrix-launcher session=false"}));
}

TEST_F(Startup, MakesTheDataFolderWithItsParents) {
  // Does without new_home, which would create the folders. Here even the home folder is missing,
  // so the launcher has to make the whole chain.
  const fs::path home = dir_ / "fresh-home";
  ::setenv("HOME", home.c_str(), 1);
  auto launcher = start_launcher({.args = {"moltrix-launcher"}, .home = home});
  ASSERT_TRUE(launcher) << launcher.error().render();
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/moltrix-launcher/settings.json"));
  EXPECT_TRUE(fs::is_regular_file(home / ".local/share/moltrix-launcher/launcher.log"));
}

TEST_F(Startup, SessionIsReadOrItsFaultLogged) {
  const Home good = new_home();
  // The log line checked below says only whether there is a session, not whose it is.
  write_text(good.data() / "session.json", R"({"token":"secret-token","name":"ann","playerId":7})");
  auto launcher = start(good);
  const auto session = launcher->session.get();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->name, "ann");
  EXPECT_EQ(session->playerId, 7);
  EXPECT_EQ(log_lines(good.data() / "launcher.log").back(),
            "launcher: config ~/.local/share/moltrix-launcher session=true");

  const Home bad = new_home();
  // Without a token the session cannot be used. The start goes on signed out, and the log names
  // the file and the missing field but not the content.
  write_text(bad.data() / "session.json", R"({"name":"ann"})");
  EXPECT_FALSE(start(bad)->session.get());
  EXPECT_EQ(log_lines(bad.data() / "launcher.log"),
            (std::vector<std::string>{"launcher: start 1.3.2 on linux-x86_64",
                                      "launcher: session.json: missing field `token`",
                                      "launcher: config ~/.local/share/moltrix-launcher session=false"}));
}

TEST_F(Startup, JoinCodeIsKeptButNeverLogged) {
  const Home home = new_home();
  auto launcher = start(home, {"moltrix-launcher", "--join-squad=abc123", "--join-squad=ZZZ999"});
  // Codes are stored in upper case, and the first valid argument wins, so ZZZ999 is dropped.
  EXPECT_EQ(launcher->pending_join_code.get(), "ABC123");
  const auto lines = log_lines(home.data() / "launcher.log");
  EXPECT_EQ(lines.back(), "launcher: captured pending squad join code from startup args");
  // Each line is put in upper case before the search, so the code is found however it was typed.
  for (const auto& line : lines) EXPECT_EQ(ascii_upper(line).find("ABC123"), std::string::npos) << line;
}

TEST_F(Startup, RefusedJoinArgumentsAreLoggedShortAndPlain) {
  const auto ignored = [](std::string shown) {
    return "launcher: ignored start-up argument \"" + shown + "\": not a valid squad join code";
  };
  const std::string long_code(200, 'A');
  // The long case shows the limit: the prefix has 15 characters and 49 of the code follow, 64 in
  // all, then an ellipsis. Control characters such as ESC and the line break are removed, so an
  // argument cannot forge a log line or steer a terminal, and the invalid byte becomes U+FFFD.
  // Arguments that do not look like a join request are not logged.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"moltrix://join/ab", ignored("moltrix://join/ab")},
      {" MOLTRIX://join/ab12cd", ignored(" MOLTRIX://join/ab12cd")},
      {"--join-squad=ab-12cd", ignored("--join-squad=ab-12cd")},
      {"moltrix://join/" + long_code, ignored("moltrix://join/" + long_code.substr(0, 49) + "\xE2\x80\xA6")},
      {"moltrix://join/\x1b[2J\nab\xFF", ignored("moltrix://join/[2Jab\xEF\xBF\xBD")},
      {"--verbose", std::nullopt},
      {"/home/ann/notes.txt", std::nullopt},
  };
  for (const auto& [arg, line] : cases) {
    const Home home = new_home();
    start(home, {"moltrix-launcher", arg});
    const auto lines = log_lines(home.data() / "launcher.log");
    // Two lines belong to any start, and a refused join argument adds a third.
    EXPECT_EQ(lines.size(), line ? 3u : 2u) << arg;
    if (line) {
      EXPECT_EQ(lines.back(), *line) << arg;
    }
  }

  // Arguments after the accepted one are not looked at.
  const Home home = new_home();
  auto launcher = start(home, {"moltrix-launcher", "moltrix://join/x", "--join-squad=abc123", "moltrix://join/y"});
  EXPECT_EQ(launcher->pending_join_code.get(), "ABC123");
  const auto lines = log_lines(home.data() / "launcher.log");
  // The refused argument before the accepted one is still reported, and the line about the
  // accepted one comes last.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{ignored("moltrix://join/x"),
                                      "launcher: captured pending squad join code from startup args"}));
}

TEST_F(Startup, RateLimitFromTheSettings) {
  // The setting is multiplied by 2^20: 5 becomes 5,242,880. UINT64_MAX >> 20 is the largest value
  // that still fits. 2^50 would need 2^70, and plain shifting would wrap that to 0, the same as no
  // setting at all; it is held at UINT64_MAX instead.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 0}, {5, 5'242'880}, {UINT64_MAX >> 20, (UINT64_MAX >> 20) << 20}, {1ull << 50, UINT64_MAX}};
  for (const auto& [mbps, rate] : cases) {
    const Home home = new_home();
    Settings settings = Settings::fresh();
    settings.limitMBps = mbps;
    write_text(home.data() / "settings.json", *settings_to_json(settings));
    EXPECT_EQ(start(home)->rate_limit->load(), rate) << mbps;
  }
}

TEST_F(Startup, FailedStartIsLauncherStateAndExitCode101) {
  const fs::path home = dir_ / "not-a-folder";
  // A regular file cannot contain folders, so making the data folder fails, for root as well.
  write_text(home, "a file where the home folder should be");
  bool ran = false;
  std::vector<std::string> told;  // to a player who started from the desktop
  testing::internal::CaptureStderr();
  const auto tell = [&](const Error& error) { told.push_back(error.render()); };
  const int code =
      app_main({.args = {"moltrix-launcher"}, .home = home, .tell = tell}, [&](std::shared_ptr<Launcher>, Instance&) {
        ran = true;
        return 0;
      });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, kFailedStartExit);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(err.starts_with("launcher state: create the data folder ")) << err;
  ASSERT_EQ(told.size(), 1u);
  // The player is told the bare message; standard error carries the same text with a prefix and a
  // line end.
  EXPECT_EQ("launcher state: " + told.front() + "\n", err);
}

TEST_F(Startup, AppMainHandsTheStateToTheShell) {
  const Home home = new_home();
  std::shared_ptr<Launcher> handed;
  const int code =
      app_main({.args = {"moltrix-launcher"}, .home = home.home}, [&](std::shared_ptr<Launcher> l, Instance&) {
        // Keeps the state alive past the end of app_main, so that it can be examined below.
        handed = std::move(l);
        return 7;
      });
  // The shell's return value becomes the exit code unchanged.
  EXPECT_EQ(code, 7);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->launcher_dir, home.data());
}

TEST_F(Startup, HomeWhoseNameIsNotUtf8StartsWithoutAnInstallFolder) {
  // In UTF-8 the byte 0xe9 opens a three-byte sequence and the letter m cannot continue it, so the
  // name is invalid. Linux takes it all the same, since file names there are plain bytes.
  const Home home{dir_ / "h\xe9me"};
  ::setenv("HOME", home.home.c_str(), 1);
  auto launcher = start_launcher({.args = {"moltrix-launcher"}, .home = home.home});
  ASSERT_TRUE(launcher) << launcher.error().render();
  // Settings are written as UTF-8 and could not hold this path, so the install folder is left
  // empty. The data folder is used by its raw path and still works.
  EXPECT_EQ((*launcher)->settings.get().installDir, "");
  EXPECT_EQ(settings_from_json(read_text(home.data() / "settings.json"))->installDir, "");
  EXPECT_EQ(log_lines(home.data() / "launcher.log").at(1),
            "launcher: no default install folder: the home folder's name is not valid UTF-8; the player picks one");
}

TEST_F(Startup, ASecondStartHandsItsArgumentsToTheRunningOneAndEnds) {
  const Home home = new_home();
  std::vector<std::vector<std::string>> handed;
  const int code =
      app_main({.args = {"moltrix-launcher"}, .home = home.home}, [&](std::shared_ptr<Launcher>, Instance& instance) {
        std::stop_source stop;
        // Serves on its own thread, because the second start runs on this one and needs an answer
        // while it waits. The thread is joined when the callback ends, so the list of arguments
        // can be read afterwards without a lock.
        std::jthread serving([&](std::stop_token) {
          instance.serve(stop.get_token(), [&](const std::vector<std::string>& args) {
            handed.push_back(args);
            // One hand-over is enough: the stop makes serve return, which lets the thread be
            // joined.
            stop.request_stop();
          });
        });
        bool second_ran = false;
        const int second = app_main({.args = {"moltrix-launcher", "--join-squad=ab12cd"}, .home = home.home},
                                    [&](std::shared_ptr<Launcher>, Instance&) {
                                      second_ran = true;
                                      return 1;
                                    });
        EXPECT_FALSE(second_ran);
        // Returned through the first launcher, so the 0 expected below is the exit code of the
        // second start.
        return second;
      });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(handed, (std::vector<std::vector<std::string>>{{"moltrix-launcher", "--join-squad=ab12cd"}}));
  // The second start wrote nothing of its own.
  EXPECT_EQ(log_lines(home.data() / "launcher.log").front(), "launcher: start 1.3.2 on linux-x86_64");
  EXPECT_EQ(log_lines(home.data() / "launcher.log").size(), 2u);
}

// A launcher whose data folder cannot hold its socket still keeps a second start from running; that start says at
// once why it cannot reach it, with the folder.
TEST_F(Startup, ASecondStartBesideALauncherWithoutItsSocketSaysSoAtOnce) {
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& data);
    const char* why;  // the running launcher's
  };
  const Case cases[] = {
      {"the player's folder at the socket's name",
       [](const fs::path& data) {
         // A folder at this name is left in place, unlike the files and links in the next test, so
         // the bind fails.
         fs::create_directory(data / "launcher.sock");
         give_to_player(data / "launcher.sock");
       },
       "Address already in use (os error 98)"},
      {"a data folder the player cannot write",
       [](const fs::path& data) {
         // The log has to exist already: in a folder without write permission the launcher can
         // append to a file but not create one, and the test reads its message from there.
         write_text(data / "launcher.log", "");
         give_to_player(data);
         fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Home home = new_home();
    // Done before prepare, so that what prepare adds keeps the owner it chooses.
    give_to_player(dir_.path());
    c.prepare(home.data());
    as_player([&] {
      const SecondStart second = second_start_beside_a_silent_first(home);
      EXPECT_EQ(second.code, kFailedStartExit);
      EXPECT_FALSE(second.ran);
      // The second start must not use up the time it would allow a launcher that can be reached
      // but is slow to answer.
      EXPECT_LT(second.waited, kClaimPatience);
      EXPECT_EQ(second.err, fmt::format("launcher: another launcher is running for this player but cannot be "
                                        "reached: {} cannot hold its socket; use its window, or end it, then start "
                                        "again\n",
                                        home.data().string()));
      EXPECT_EQ(log_lines(home.data() / "launcher.log").back(),
                fmt::format("launcher: later starts cannot reach this one and end unanswered: bind launcher.sock: {}",
                            c.why));
    });
    fs::permissions(home.data(), fs::perms::owner_all, fs::perm_options::add);  // for the clean-up
  }
}

// What a start under sudo or the player may have left at the names of the lock and the socket. None of it lets a
// second launcher run beside the first; the lock's name is neither followed nor cleared, the socket's is taken.
TEST_F(Startup, NothingLeftAtTheLockOrSocketNameLetsASecondLauncherRun) {
  struct Leftover {
    const char* what;
    const char* name;
    void (*leave)(const fs::path& at);
    fs::file_type after;
  };
  // With no permission bits set, neither a player nor the owner can open the file. As root this
  // file stays root's, so the player cannot restore the bits either.
  const auto unopenable = [](const fs::path& at) {
    write_text(at, "");
    fs::permissions(at, fs::perms::none);
  };
  // The file inside keeps the folder from being removed as an empty one.
  const auto folder = [](const fs::path& at) { write_text(at / "notes.txt", "mine"); };
  // Opening this link for creation would make the file "gone"; the check after the run shows that
  // this did not happen.
  const auto dangling = [](const fs::path& at) { fs::create_symlink(at.parent_path() / "gone", at); };
  // Opening a FIFO normally blocks until the other end is opened, so a plain open of the lock
  // could hang the start.
  const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  // For the lock, the type afterwards is what was left there, or a regular file where there was
  // nothing. For the socket it is a socket each time, since the launcher replaces what it finds.
  const Leftover leftovers[] = {
      {"nothing", "launcher.lock", [](const fs::path&) {}, fs::file_type::regular},
      {"nothing, in a data folder the player cannot read", "launcher.lock",
       [](const fs::path& at) { fs::permissions(at.parent_path(), fs::perms::owner_write | fs::perms::owner_exec); },
       fs::file_type::regular},
      {"the player's empty file", "launcher.lock",
       [](const fs::path& at) {
         write_text(at, "");
         give_to_player(at);
       },
       fs::file_type::regular},
      {"a file the player cannot open", "launcher.lock", unopenable, fs::file_type::regular},
      {"a folder", "launcher.lock", folder, fs::file_type::directory},
      {"a dangling link", "launcher.lock", dangling, fs::file_type::symlink},
      {"a FIFO", "launcher.lock", fifo, fs::file_type::fifo},
      {"a socket file", "launcher.lock", leave_socket, fs::file_type::socket},
      {"a file the player cannot open", "launcher.sock", unopenable, fs::file_type::socket},
      {"a dangling link", "launcher.sock", dangling, fs::file_type::socket},
      {"a socket file", "launcher.sock", leave_socket, fs::file_type::socket},
  };
  for (const auto& [what, name, leave, after] : leftovers) {
    SCOPED_TRACE(fmt::format("{} at {}", what, name));
    const Home home = new_home();
    give_to_player(dir_.path());
    leave(home.data() / name);  // root's, where the test runs as root
    as_player([&] {
      const SecondStart second = second_start_beside_a_silent_first(home);
      EXPECT_EQ(second.code, kFailedStartExit);
      EXPECT_FALSE(second.ran);
      // The first launcher holds its socket in all these cases, so the second fails only because
      // it gets no answer.
      EXPECT_FALSE(second.first_unreachable) << second.first_unreachable->render();
    });
    // symlink_status looks at the name itself; following a dangling link would report that nothing
    // is there.
    EXPECT_EQ(fs::symlink_status(home.data() / name).type(), after);
    EXPECT_FALSE(fs::exists(home.data() / "gone"));
    for (const std::string& line : log_lines(home.data() / "launcher.log"))
      EXPECT_FALSE(line.starts_with("launcher: runs without the one-launcher check")) << line;
  }
}

TEST(JoinCodeFromArgs, FirstAcceptedArgumentAfterTheProgramWins) {
  // The first element is the program's name and is skipped even if it looks like a valid code. A
  // refused argument does not end the search, and one that starts with invalid bytes is passed
  // over. In a link the code ends at the next slash, so qwerty7/more gives QWERTY7.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"--join-squad=ABCDEF"}, std::nullopt},
      {{"prog", "--join-squad=x", "moltrix://join/qwerty7/more"}, "QWERTY7"},
      {{"prog", "\xff\xfe--join-squad=ABCDEF", "--join-squad=GHIJKL"}, "GHIJKL"},
      {{"prog", "--verbose", "plain"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& [args, code] : cases) EXPECT_EQ(join_code_from_args(args), code);
}

TEST(DataFolder, XdgThenHomeThenTheWorkingFolder) {
  EXPECT_EQ(data_folder({.home = "/h", .xdg_data_home = "/x"}), fs::path("/x/moltrix-launcher"));
  EXPECT_EQ(data_folder({.home = "/h"}), fs::path("/h/.local/share/moltrix-launcher"));
  EXPECT_EQ(data_folder({}), fs::path("./moltrix-launcher"));

  testkit::ScopedEnv home("HOME", "/home/ann");
  char program[] = "moltrix-launcher";
  // Has no closing null pointer, so the arguments must be counted by the number passed in.
  char* argv[] = {program};
  {
    // The XDG specification requires absolute paths and has relative ones ignored, so this counts
    // as not set.
    testkit::ScopedEnv xdg("XDG_DATA_HOME", "relative/data");
    const auto env = StartupEnvironment::from_process(1, argv);
    EXPECT_EQ(env.args, std::vector<std::string>{"moltrix-launcher"});
    EXPECT_EQ(env.home, fs::path("/home/ann"));
    EXPECT_EQ(env.xdg_data_home, std::nullopt);
  }
  testkit::ScopedEnv xdg("XDG_DATA_HOME", "/data");
  EXPECT_EQ(StartupEnvironment::from_process(1, argv).xdg_data_home, fs::path("/data"));
}

}  // namespace
}  // namespace cv::app
