// Every game end through the one handler: the record, the crash fallback, the relay suggestion, the events.

#include "tasks/game_watch.hpp"

#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "log_capture.hpp"

namespace cv::app {
namespace {

namespace fs = std::filesystem;
using testkit::ScopedEnv;

// Calls the end-of-game handler directly, without starting a game: each test hands it a wait
// result and reads back the flags, the settings, the log and the shell's events. Member order
// matters: the log folder and MOLTRIX_GAME_LOG are in place before fixture_ is built and outlive
// it.
class GameEnd : public ::testing::Test {
 protected:
  GameEnd() {
    fixture_.launcher->settings.with([](Settings& s) {
      s.graphicsMode = "auto";
      s.route = "direct";
      s.crashReports = false;
    });
  }
  // The wait value is a raw wait status as waitpid gives it, not an exit code. The defaults
  // describe a game that did start, with the full renderer.
  GameEndFlags end(const Result<int>& wait, bool compat = false, bool start_failed = false) {
    return on_game_ended(fixture_.app, fixture_.launcher, wait, compat, start_failed);
  }
  Settings settings() { return fixture_.launcher->settings.get(); }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& e : fixture_.shell.events()) names.push_back(e.name);
    return names;
  }

  testkit::TempDir logs_;
  fs::path game_log_ = logs_.path() / "godot.log";
  ScopedEnv game_log_env_{"MOLTRIX_GAME_LOG", game_log_.string()};
  testkit::LogCapture log_;
  testkit::AppFixture fixture_;
};

TEST_F(GameEnd, StatusesBecomeTheRecordAndTheEvent) {
  struct Case {
    Result<int> wait;
    const char* last_exit;
    const char* event;
    const char* line;
  };
  // A normal exit keeps its code in the second byte, so 256 >> 8 gives code 1, while 9 in the low
  // bits is a signal and leaves the code null. A failed wait has neither and does not count as a
  // crash. The rows share one launcher, so each end must replace the record of the one before.
  const Case cases[] = {
      {0, R"({"code":0,"compat":true,"crashed":false,"signal":null})",
       R"({"code":0,"crashed":false,"fallback":false,"running":false,"startFailed":false})",
       "code=Some(0) signal=None crashed=false compat=true"},
      {256, R"({"code":1,"compat":true,"crashed":true,"signal":null})",
       R"({"code":1,"crashed":true,"fallback":false,"running":false,"startFailed":false})",
       "code=Some(1) signal=None crashed=true compat=true"},
      {9, R"({"code":null,"compat":true,"crashed":true,"signal":9})",
       R"({"code":null,"crashed":true,"fallback":false,"running":false,"startFailed":false})",
       "code=None signal=Some(9) crashed=true compat=true"},
      {fail("wait failed"), R"({"code":null,"compat":true,"crashed":false,"signal":null})",
       R"({"code":null,"crashed":false,"fallback":false,"running":false,"startFailed":false})",
       "code=None signal=None crashed=false compat=true"},
  };
  for (const Case& c : cases) {
    const GameEndFlags flags = end(c.wait, true);
    EXPECT_EQ(flags.crashed, c.wait && *c.wait != 0);
    EXPECT_EQ(json::to_text(*fixture_.launcher->last_exit.get()), c.last_exit);
    EXPECT_EQ(fixture_.shell.events().back().payload, c.event);
    EXPECT_TRUE(log_.contains(std::string("launcher: game ended ") + c.line)) << c.line;
  }
  // Two of the rows are crashes, but with compat set, so no fallback is switched on and nothing is
  // saved.
  EXPECT_FALSE(settings().crashFallback);
  EXPECT_FALSE(fs::exists(fixture_.settings_file()));
}

TEST_F(GameEnd, CrashFallbackOnlyFromAnAutomaticFullRendererStart) {
  struct Case {
    const char* mode;
    bool compat;
    bool already;
    bool fallback;
  };
  const Case cases[] = {{"auto", false, false, true},
                        {"auto", true, false, false},
                        {"full", false, false, false},
                        {"compat", false, false, false},
                        {"auto", false, true, false}};
  for (const Case& c : cases) {
    // settings.with changes only memory, so once the old file is gone, a file found after the end
    // was written by that end.
    fs::remove(fixture_.settings_file());
    fixture_.launcher->settings.with([&](Settings& s) {
      s.graphicsMode = c.mode;
      s.crashFallback = c.already;
    });
    EXPECT_EQ(end(256, c.compat, true), (GameEndFlags{.crashed = true, .fallback = c.fallback})) << c.mode;
    EXPECT_EQ(fs::exists(fixture_.settings_file()), c.fallback) << c.mode;
    EXPECT_NE(fixture_.shell.events().back().payload.find(R"("startFailed":true)"), std::string::npos);
  }
}

TEST_F(GameEnd, CrashReportStartsOnlyWhenReportsAreOn) {
  end(256);
  fixture_.launcher->settings.with([](Settings& s) { s.crashReports = true; });
  EXPECT_TRUE(end(256).crash_report);
  fixture_.runtime.reset();  // waits for the report task; signed out, it can only log its failure
  // Both crashes write to this log, so a count of one also shows that the first, with reports off,
  // started no report.
  EXPECT_EQ(std::ranges::count_if(log_.lines(),
                                  [](const std::string& l) { return l.starts_with("launcher: crash report: "); }),
            1);
  EXPECT_TRUE(log_.contains("launcher: crash report: session-expired"));
}

TEST_F(GameEnd, NetworkTimeoutInTheGameLogSuggestsTheRelayOnce) {
  testkit::write_text(game_log_, "start\n[net] disconnected: Timeout\n");
  // The defaults make this an automatic full-renderer crash, so the fallback is set as well; the
  // relay flag does not depend on a crash.
  EXPECT_EQ(end(256), (GameEndFlags{.crashed = true, .fallback = true, .relay = true}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"suggest_relay", "game"}));
  EXPECT_TRUE(settings().relaySuggested);
  EXPECT_TRUE(log_.contains("launcher: the game log has a network timeout: suggest the relay"));
  EXPECT_NE(testkit::read_text(fixture_.settings_file()).find(R"("relaySuggested": true)"), std::string::npos);
  EXPECT_FALSE(end(0).relay);  // already suggested

  // With relaySuggested cleared again, only the route can hold the suggestion back: a player
  // already on the relay gets none.
  fixture_.launcher->settings.with([](Settings& s) {
    s.relaySuggested = false;
    s.route = "relay";
  });
  EXPECT_FALSE(end(0).relay);
}

TEST_F(GameEnd, TimeoutLineOutsideTheSearchedTailIsNotSeen) {
  const std::string needle(kNetTimeoutLine);
  const std::string filler(kRelayCheckTail, 'x');
  // With a tail of T bytes and a needle of n: in the first row the last T bytes are exactly the
  // filler. The second file is 10 + n + (T - n - 10) + 5 = T + 5 bytes, so the tail begins at the
  // sixth digit; the whole needle is inside it, but on a line whose start was cut off, and such a
  // line does not count. The third row shows that case matters.
  const std::pair<const char*, std::string> cases[] = {
      {"too far back", needle + "\n" + filler},
      {"on the partial first line", "0123456789" + needle + filler.substr(needle.size() + 10) + "\nend\n"},
      {"other case", "[net] disconnected: timeout\n"},
  };
  for (const auto& [name, text] : cases) {
    testkit::write_text(game_log_, text);
    EXPECT_FALSE(end(0).relay) << name;
  }
  // Here the file is 2 + n + (T - n - 3) + 1 = T bytes, just filling the tail, and the needle
  // begins a complete line. The ends above left relaySuggested unset, so this one can still
  // suggest.
  testkit::write_text(game_log_, "x\n" + needle + filler.substr(needle.size() + 3) + "\n");
  EXPECT_TRUE(end(0).relay);
}

}  // namespace
}  // namespace cv::app
