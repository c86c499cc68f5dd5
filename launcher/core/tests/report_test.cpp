#include "report.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testkit.hpp"

namespace cv::report {
namespace {

namespace fs = std::filesystem;
using testkit::ClearedSetting;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::write_text;

TEST(TailText, LimitAndFirstLine) {
  struct Case {
    std::string content;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"first\nsecond\nxyz", "first\nsecond\nxyz", false},  // exactly the limit: whole, first line kept
      {"Xfirst\nsecond\nxyz", "second\nxyz", true},         // one byte over: the partial first line goes
      {"abcdefghijklmnopqrst", "efghijklmnopqrst", true},   // cut without a line feed: the tail stays whole
      {"a\nb", "a\nb", false},
      {"", "", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_text(dir / "log", c.content);
    const auto tail = tail_text(dir / "log", 16);
    ASSERT_TRUE(tail) << c.content;
    EXPECT_EQ(tail->text, c.text) << c.content;
    EXPECT_EQ(tail->size, c.content.size());
    EXPECT_EQ(tail->cut, c.cut) << c.content;
  }
}

TEST(TailText, ScrubsMasksAndRepairsUtf8) {
  TempDir dir;
  ScopedEnv home("HOME", dir.path().string());
  ClearedSetting urls("LOG_URLS");
  write_text(dir / "log", fmt::format("open {}/x via origin.moltrix.example \xff\n", dir.path().string()));
  const auto tail = tail_text(dir / "log", 1024);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->text, "open ~/x via origin \xEF\xBF\xBD\n");
}

TEST(TailText, UnreadableGivesNothing) {
  TempDir dir;
  EXPECT_FALSE(tail_text(dir / "missing", 16));
  EXPECT_FALSE(tail_text(dir.path(), 16));
  // A FIFO at the game log, with no writer, gives nothing at once instead of blocking the reader.
  ASSERT_EQ(::mkfifo((dir / "godot.log").c_str(), 0644), 0);
  EXPECT_FALSE(tail_text(dir / "godot.log", 16));
}

TEST(GameLog, FirstExistingCandidate) {
  struct Case {
    std::vector<std::string> files;  // "-" before a name plants a dangling link, "/" a folder
    std::string expected;
  };
  const Case cases[] = {
      {{}, "MOLTRIX"},
      {{"CINDERVOX"}, "CINDERVOX"},
      {{"ZORVAN", "CINDERVOX"}, "ZORVAN"},
      {{"MOLTRIX", "ZORVAN", "CINDERVOX"}, "MOLTRIX"},
      {{"-MOLTRIX", "CINDERVOX"}, "CINDERVOX"},
      {{"/ZORVAN", "CINDERVOX"}, "ZORVAN"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (std::string name : c.files) {
      const char kind = name.front();
      if (kind == '-' || kind == '/') name.erase(0, 1);
      const fs::path log = dir / name / "logs/godot.log";
      fs::create_directories(log.parent_path());
      if (kind == '-')
        fs::create_symlink(dir / "nowhere", log);
      else if (kind == '/')
        fs::create_directory(log);
      else
        write_text(log, "x");
    }
    EXPECT_EQ(resolve_game_log_in(dir.path()), dir / c.expected / "logs/godot.log") << c.expected;
  }
}

TEST(GameLog, EnginesUserDataFolderOnThisMachineUnlessGameLogIsSet) {
  TempDir home_dir;
  ScopedEnv home("HOME", home_dir.path().string());
  ClearedSetting game_log("GAME_LOG");
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {std::nullopt, home_dir / ".local/share/godot/app_userdata"},
      {"relative/data", home_dir / ".local/share/godot/app_userdata"},
      {(home_dir / "xdg").string(), home_dir / "xdg/godot/app_userdata"},
  };
  for (const auto& [xdg, userdata] : cases) {
    SCOPED_TRACE(xdg.value_or("unset"));
    ScopedEnv data_home("XDG_DATA_HOME", xdg);
    EXPECT_EQ(game_log_path(), userdata / "MOLTRIX/logs/godot.log");
  }

  ScopedEnv setting("ZORVAN_GAME_LOG", "relative/missing.log");
  EXPECT_EQ(game_log_path(), fs::path("relative/missing.log"));
}

class ReportTest : public ::testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().string()};
  ClearedSetting platform_{"PLATFORM"};
  ClearedSetting urls_{"LOG_URLS"};

  Report with_texts(std::vector<std::string> texts) {
    Report report{.kind = "manual", .launcher = "1.3.2", .platform = "macos-universal"};
    const char* names[] = {"launcher.log", "godot.log"};
    for (std::size_t i = 0; i < texts.size(); ++i)
      report.files.push_back({names[i], 5'000'000, std::move(texts[i]), false});
    return report;
  }
  // The body's length with every text empty.
  std::size_t overhead(std::size_t files) { return with_texts(std::vector<std::string>(files)).body().size(); }
};

TEST_F(ReportTest, MakeAttachesReadableLogsInOrder) {
  write_text(dir_ / "launcher.log", "launcher line\n");
  write_text(dir_ / "godot.log", "game line\n");
  const SystemInfo machine{.cpu = "Cpu", .threads = 2};

  Report both = Report::make("crash", "1.3.2", machine, dir_ / "launcher.log", dir_ / "godot.log");
  EXPECT_EQ(both.kind, "crash");
  EXPECT_EQ(both.launcher, "1.3.2");
  EXPECT_EQ(both.platform, "linux-x86_64");
  EXPECT_EQ(both.system, machine);
  EXPECT_FALSE(both.game);
  EXPECT_FALSE(both.exitCode);
  EXPECT_TRUE(both.graphics.is_null());
  const std::vector<ReportFile> expected = {{"launcher.log", 14, "launcher line\n", false},
                                            {"godot.log", 10, "game line\n", false}};
  EXPECT_EQ(both.files, expected);

  EXPECT_EQ(Report::make("manual", "1.3.2", machine, dir_ / "launcher.log", std::nullopt).files.size(), 1u);
  EXPECT_EQ(Report::make("manual", "1.3.2", machine, dir_ / "launcher.log", dir_ / "missing.log").files.size(), 1u);
  const auto game_only = Report::make("manual", "1.3.2", machine, dir_ / "missing.log", dir_ / "godot.log").files;
  ASSERT_EQ(game_only.size(), 1u);
  EXPECT_EQ(game_only[0].name, "godot.log");
}

TEST_F(ReportTest, BodyKeepsFieldOrderAndWritesNulls) {
  Report report = with_texts({"a\n\"b\""});
  report.kind = "crash";
  report.game = json::Sorted{{"version", "1.0"}, {"channel", "stable"}};
  report.exitCode = -11;
  report.graphics = {{"why", nullptr}, {"class", nullptr}, {"lastExit", nullptr}, {"graphics", {{"mode", "auto"}}}};
  EXPECT_EQ(report.body(), R"({"kind":"crash","launcher":"1.3.2","platform":"macos-universal",)"
                           R"("game":{"channel":"stable","version":"1.0"},"exitCode":-11,)"
                           R"("graphics":{"class":null,"graphics":{"mode":"auto"},"lastExit":null,"why":null},)"
                           R"("system":{"cpu":"","cores":null,"threads":0,"ramMb":0,"gpus":[],"os":"","screens":[]},)"
                           R"("files":[{"name":"launcher.log","fileBytes":5000000,"text":"a\n\"b\"","cut":false}]})");

  EXPECT_EQ(with_texts({}).body(),
            R"({"kind":"manual","launcher":"1.3.2","platform":"macos-universal","game":null,"exitCode":null,)"
            R"("graphics":null,"system":{"cpu":"","cores":null,"threads":0,"ramMb":0,"gpus":[],"os":"",)"
            R"("screens":[]},"files":[]})");
}

TEST_F(ReportTest, BodyAtTheCapIsUnchanged) {
  const std::string text(kBodyCap - overhead(1), 'x');
  Report report = with_texts({text});
  EXPECT_EQ(report.body().size(), kBodyCap);
  EXPECT_EQ(report.files[0].text, text);
  EXPECT_FALSE(report.files[0].cut);
}

TEST_F(ReportTest, BodyOverTheCapDropsExcessTenthAndKiBThenToTheLineEnd) {
  // 2,000,000 bytes: 100,000 over, so 111,024 bytes go and then up to the next line end. The line feed just
  // before that point stays behind the cut; each line feed is two bytes in the JSON text.
  const std::string head = std::string(111'023, 'a') + "\n" + std::string(6, 'b') + "\n";
  const std::size_t rest = 2'000'000 - overhead(1) - head.size() - 2;
  const std::string kept = "KEEP" + std::string(rest - 4, 'c');
  Report report = with_texts({head + kept});
  ASSERT_EQ(overhead(1) + json::to_text(json::Sorted(head + kept)).size() - 2, 2'000'000u);

  const std::string body = report.body();
  EXPECT_EQ(report.files[0].text, kept);
  EXPECT_TRUE(report.files[0].cut);
  EXPECT_EQ(report.files[0].fileBytes, 5'000'000u);
  EXPECT_EQ(body.size(), 2'000'000 - head.size() - 2 - 1);  // "cut":false became "cut":true
}

TEST_F(ReportTest, BodyShortensTheLaterOfEqualTexts) {
  std::string lines;
  while (lines.size() < 1'000'000) lines += std::string(99, 'x') + "\n";
  Report report = with_texts({lines, lines});
  const std::string body = report.body();
  EXPECT_LE(body.size(), kBodyCap);
  EXPECT_EQ(report.files[0].text, lines);
  EXPECT_FALSE(report.files[0].cut);
  EXPECT_LT(report.files[1].text.size(), lines.size());
  EXPECT_TRUE(report.files[1].cut);
  EXPECT_TRUE(lines.ends_with(report.files[1].text));
}

TEST_F(ReportTest, BodyEmptiesATextWithoutLineEndAndMovesOn) {
  Report report = with_texts({std::string(1'500'000, 'a'), std::string(600'000, 'b')});
  EXPECT_LE(report.body().size(), kBodyCap);
  EXPECT_EQ(report.files[0].text, "");
  EXPECT_TRUE(report.files[0].cut);
  EXPECT_EQ(report.files[1].text.size(), 600'000u);
  EXPECT_FALSE(report.files[1].cut);
}

TEST_F(ReportTest, BodyStaysOverTheCapWhenNoTextIsLeft) {
  Report no_files = with_texts({});
  no_files.system.cpu = std::string(kBodyCap, 'x');
  EXPECT_GT(no_files.body().size(), kBodyCap);

  Report empty_texts = with_texts({"", ""});
  empty_texts.system.cpu = std::string(kBodyCap, 'x');
  EXPECT_GT(empty_texts.body().size(), kBodyCap);
  EXPECT_FALSE(empty_texts.files[0].cut);
  EXPECT_FALSE(empty_texts.files[1].cut);
}

TEST(ReportFilesJson, DescribesEachFile) {
  const std::vector<ReportFile> files = {{"launcher.log", 600'000, "abc", true}, {"godot.log", 2, "é", false}};
  EXPECT_EQ(json::to_text(report_files_json(files)),
            R"([{"cut":true,"fileBytes":600000,"name":"launcher.log","sentBytes":3},)"
            R"({"cut":false,"fileBytes":2,"name":"godot.log","sentBytes":2}])");
}

}  // namespace
}  // namespace cv::report
