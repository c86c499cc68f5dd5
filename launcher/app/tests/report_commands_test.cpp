// Problem reports built from the launcher's state and sent to the fake account API.

#include "commands/report_commands.hpp"

#include <gtest/gtest.h>

#include "fake_api.hpp"
#include "fake_shell.hpp"
#include "install_fixture.hpp"
#include "log_capture.hpp"
#include "session_store.hpp"

namespace cv::app {

namespace {

namespace fs = std::filesystem;
using testkit::ClearedSetting;
using testkit::ScopedEnv;
using testkit::TempDir;

// A failed client is thrown as an exception because the fixture's constructor calls this, and
// gtest's ASSERT macros work only in functions that return void.
net::Client test_client() {
  auto client = net::client();
  if (!client) throw std::runtime_error(client.error().render());
  return *client;
}

// The order of the fields matters. home_ comes before home_env_, reports_ before service_, and
// shell_ and runtime_ before app_, since each later one is built from the earlier. Destruction
// runs in reverse, so the temporary folders outlive the fake service. launcher_ is filled in the
// constructor body, when service_ already has a base address.
class ReportCommands : public ::testing::Test {
 protected:
  ReportCommands() {
    Settings settings = Settings::fresh();
    settings.installDir = (home_ / "games").string();
    settings.channel = "stable";
    settings.graphicsMode = "auto";
    settings.route = "direct";
    // The direct route leads to the fake service. relay_api names a loopback port where nothing is
    // expected to listen, so a test makes the service unreachable just by changing the route.
    net::Endpoints endpoints{.api = service_.base(), .cdn = {}, .relay_api = "https://127.0.0.1:9/", .relay_host = ""};
    launcher_ = std::make_unique<Launcher>(std::move(endpoints), test_client(), test_client(),
                                           home_ / "Library/Application Support/moltrix-launcher", settings);
    fs::create_directories(launcher_->launcher_dir);
  }

  void write_launcher_log(std::string_view text) {
    testkit::write_text(launcher_->launcher_dir / "launcher.log", text);
  }

  void install(std::string version) {
    const auto folder = install_folder(*launcher_, "stable");
    fs::create_directories(install::state_dir(folder.root));
    testkit::save_installed(folder, testkit::make_build({{"game", "x"}}, std::move(version)));
  }

  // Logs in at the fake service, so the token is one it issued and will accept with a report. A
  // failed ASSERT here leaves only this helper, and the calling test goes on signed out.
  void sign_in() {
    auto session = api::api_post(launcher_->client, service_.base(), "/auth/login",
                                 json::Ordered{{"name", "ann"}, {"password", "pw"}}, std::nullopt, read_session);
    ASSERT_TRUE(session) << session.error().render();
    launcher_->session.set(*session);
  }

  // The order of a directory listing is unspecified, so tests use only the number of files and
  // open a report by its name.
  std::vector<fs::path> received() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(reports_.path())) files.push_back(entry.path());
    return files;
  }

  TempDir home_;
  TempDir reports_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ClearedSetting platform_{"PLATFORM"};
  ClearedSetting urls_{"LOG_URLS"};
  ClearedSetting game_log_{"GAME_LOG"};
  // Without XDG_DATA_HOME the game's data is looked for under ~/.local/share, which the expected
  // paths rely on.
  ScopedEnv data_home_{"XDG_DATA_HOME", std::nullopt};
  testkit::LogCapture log_;
  testkit::FakeApi service_{{"--account", "ann:pw", "--reports", reports_.path().string()}};
  std::unique_ptr<Launcher> launcher_;
  testkit::FakeShell shell_;
  Runtime runtime_;
  App app_{shell_, runtime_};
};

TEST_F(ReportCommands, SendsTheExactReportWithTheBearerToken) {
  sign_in();
  install("2.4.1");
  // The line holds the real home path, so the expected text can show that it is sent as "~/x".
  write_launcher_log(fmt::format("1700000000 launcher: start in {}/x\n", home_.path().string()));
  const fs::path game_log = home_ / ".local/share/godot/app_userdata/ZORVAN/logs/godot.log";
  fs::create_directories(game_log.parent_path());
  testkit::write_text(game_log, "[net] disconnected: Timeout\n");
  // The exit record appears twice in the report: whole under lastExit, and its code 3 alone as
  // exitCode.
  launcher_->last_exit.set(json::Sorted{{"code", 3}, {"compat", false}, {"crashed", true}, {"signal", nullptr}});
  ClearedSetting pc_class("PC_CLASS");
  // A filled cache gives the report fixed machine data. cores is left unset and becomes null, and
  // the empty gpus list goes with the reason "no-gpu-data".
  launcher_->sysinfo_cache.set(SystemInfo{.cpu = "Cpu", .threads = 4, .ramMb = 8192, .os = "Linux (x86_64)"});

  ASSERT_TRUE(send_report_answer(app_, *launcher_).value().is_null());

  // The comparison is byte for byte, so key order counts: the outer report keeps its own order,
  // while the graphics part is sorted by name. fileBytes is the size on disk, before the home path
  // is shortened, so for launcher.log it is larger than the text sent. The j delimiter is needed
  // where the text itself holds a parenthesis followed by a quote, which would end a plain raw
  // string.
  const std::string expected =
      R"({"kind":"manual","launcher":"1.3.2","platform":"linux-x86_64",)"
      R"("game":{"channel":"stable","version":"2.4.1"},"exitCode":3,)"
      R"("graphics":{"class":"unknown","graphics":{"compat":false,"mode":"auto","reason":"unknown"},)"
      R"("lastExit":{"code":3,"compat":false,"crashed":true,"signal":null},"why":["no-gpu-data"]},)"
      R"j("system":{"cpu":"Cpu","cores":null,"threads":4,"ramMb":8192,"gpus":[],"os":"Linux (x86_64)",)j"
      R"("screens":[]},)"
      R"("files":[{"name":"launcher.log","fileBytes":)" +
      std::to_string(fs::file_size(launcher_->launcher_dir / "launcher.log")) +
      R"(,"text":"1700000000 launcher: start in ~/x\n","cut":false},)"
      R"({"name":"godot.log","fileBytes":28,"text":"[net] disconnected: Timeout\n","cut":false}]})";
  ASSERT_EQ(received().size(), 1u);
  EXPECT_EQ(testkit::read_text(reports_ / "report-1.json"), expected);
  EXPECT_TRUE(log_.contains(fmt::format("launcher: report manual: {} bytes", expected.size())));

  // The service refuses a token it did not issue, and nothing more arrives.
  launcher_->session.set(Session{"not-a-token", "ann", 1001});
  EXPECT_EQ(send_report_answer(app_, *launcher_).error(), "bad-credentials");
  EXPECT_EQ(received().size(), 1u);
}

TEST_F(ReportCommands, SignedOutSendsNothing) {
  write_launcher_log("line\n");
  EXPECT_EQ(send_report_answer(app_, *launcher_).error(), "session-expired");
  EXPECT_EQ(post_report(app_, *launcher_, "crash").error(), "session-expired");
  EXPECT_TRUE(received().empty());
  // The missing log line shows that both calls give up before a report is counted and logged as
  // sent.
  EXPECT_FALSE(log_.contains("launcher: report"));
}

TEST_F(ReportCommands, UnreachableServiceIsNetwork) {
  sign_in();
  // The session is in place and sign_in used the direct address, so the only thing left to fail is
  // sending over the relay. That must give "network" and not "session-expired".
  launcher_->settings.with([](Settings& s) { s.route = "relay"; });
  EXPECT_EQ(post_report(app_, *launcher_, "manual").error(), "network");
  EXPECT_TRUE(received().empty());
}

TEST_F(ReportCommands, PreviewShowsWhatAManualReportWouldCarry) {
  write_launcher_log("one\n");
  // A set path wins even if no such file exists: the preview names it as gameLog but lists no
  // entry for it under files.
  ScopedEnv missing("MOLTRIX_GAME_LOG", (home_ / "nowhere/godot.log").string());
  const SystemInfo machine{.cpu = "Cpu", .threads = 4, .ramMb = 8192, .os = "macOS 14.5 (x86_64)"};
  launcher_->sysinfo_cache.set(machine);

  const auto preview = report_preview_answer(app_, *launcher_);
  ASSERT_TRUE(preview);
  // Keys come out in alphabetical order here, unlike in the sent report. The log "one\n" gives 4
  // for both fileBytes and sentBytes, game is null because nothing is installed, and no session is
  // needed.
  EXPECT_EQ(json::to_text(*preview),
            R"j({"files":[{"cut":false,"fileBytes":4,"name":"launcher.log","sentBytes":4}],"game":null,)j"
            R"j("gameLog":"~/nowhere/godot.log",)j"
            R"j("launcherLog":"~/Library/Application Support/moltrix-launcher/launcher.log","signedIn":false,)j"
            R"j("system":{"cores":null,"cpu":"Cpu","gpus":[],"os":"macOS 14.5 (x86_64)","ramMb":8192,"screens":[],)j"
            R"j("threads":4}})j");
}

TEST_F(ReportCommands, PreviewNamesTheMoltrixGameLogWhenNoneExists) {
  sign_in();
  install("1.0");
  const auto preview = report_preview_answer(app_, *launcher_);
  ASSERT_TRUE(preview);
  EXPECT_EQ((*preview)["gameLog"], "~/.local/share/godot/app_userdata/MOLTRIX/logs/godot.log");
  EXPECT_EQ((*preview)["files"], json::Sorted::array());  // no log yet
  EXPECT_EQ((*preview)["game"], (json::Sorted{{"channel", "stable"}, {"version", "1.0"}}));
  EXPECT_EQ((*preview)["signedIn"], true);
  // No probe had run: the report waited for one, which filled the cache.
  EXPECT_EQ((*preview)["system"], sysinfo::system_info_json(launcher_->sysinfo_cache.get().value()));
  // Guards against the comparison above passing on two equally empty results: a real probe finds
  // at least one thread.
  EXPECT_GT((*preview)["system"]["threads"].get<std::uint32_t>(), 0u);
}

TEST_F(ReportCommands, ExitCodeOnlyFromASignedIntegerCode) {
  const std::pair<json::Sorted, std::optional<std::int64_t>> cases[] = {
      {{{"code", -9}}, -9},
      {{{"code", 0}}, 0},
      {{{"code", nullptr}, {"signal", 9}}, std::nullopt},
      {{{"code", 18446744073709551615u}}, std::nullopt},
      {{{"code", 1.5}}, std::nullopt},
  };
  // Must run before the loop, as last_exit keeps its value once set. The cases then show that no
  // number is bent to fit: 18446744073709551615 does not wrap to -1, and 1.5 is not cut to 1.
  EXPECT_EQ(build_report(app_, *launcher_, "crash").exitCode, std::nullopt);
  for (const auto& [last_exit, code] : cases) {
    launcher_->last_exit.set(last_exit);
    EXPECT_EQ(build_report(app_, *launcher_, "crash").exitCode, code) << last_exit.dump();
  }
}

}  // namespace
}  // namespace cv::app
