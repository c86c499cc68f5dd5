/*
 * Runs migrate_legacy_config against an older launcher's settings.json in a temporary home and
 * checks what is taken over. The outcome carries the preferences and the migration state, and
 * load_state shows whether the same state reached the disk. That saved state is the gate: once it
 * says the import has run, later calls leave the old settings unread, so a test that wants a real
 * import must begin without it. The captured log has one line for a file that was parsed, and none
 * when nothing was read or the state could not be saved.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "legacy_cleanup/import.hpp"
#include "log_capture.hpp"
#include "testkit.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// The data folder sits in <home>/share, so the older launcher's folder is <home>/share/cindervox-launcher.
class LegacyImport : public ::testing::Test {
 protected:
  fs::path old_dir() const { return dir_ / "share" / "cindervox-launcher"; }
  void write_old(std::string_view text) const { write_text(old_dir() / "settings.json", text); }
  CleanupEnv env() const { return CleanupEnv::from_system(dir_ / "share" / "moltrix-launcher", dir_ / "games"); }
  static std::string line(bool dir_present) {
    return fmt::format("launcher: migrated safe prefs from ~/share/cindervox-launcher (legacy_install_dir_present={})",
                       dir_present);
  }

  testkit::TempDir dir_;
  // Needs dir_ declared before it, as members are initialised in that order. The log shows paths
  // under HOME as ~, which line() relies on.
  testkit::ScopedEnv home_{"HOME", dir_.path().string()};
  testkit::ClearedSetting log_urls_{"LOG_URLS"};
};

// Fields are judged one by one: a value of the wrong type, case or range is dropped and the others
// still count. With own settings present prefs is nullopt, yet installDir is still recorded in the
// state, trimmed of its spaces.
TEST_F(LegacyImport, AllowedValuesOnlyAndOnlyWithoutOwnSettings) {
  const std::string example =
      R"({"language":"en","motion":false,"limitMBps":20,"graphicsMode":"compat","route":"relay",)"
      R"("installDir":" /Users/p/Games/Old ","channel":"playtest","lastVersion":"0.9"})";
  const LegacyPrefs five{
      .language = "en", .motion = false, .limitMBps = 20, .graphicsMode = "compat", .route = "relay"};
  struct Case {
    std::string text;
    bool settings_exists;
    std::optional<LegacyPrefs> prefs;
    std::optional<std::string> legacy_dir;
  };
  // 0 and 18446744073709551615 are both valid limits, while -2, 1.5, 1e3 and "20" are not. Of two
  // equal keys the last wins, so en followed by ru gives ru. A blank or non-string installDir
  // counts as none. An array at the top level is still valid JSON, so it gives empty preferences
  // rather than nullopt.
  const Case cases[] = {
      {example, false, five, "/Users/p/Games/Old"},
      {example, true, std::nullopt, "/Users/p/Games/Old"},
      {R"({"language":"ru","motion":true,"limitMBps":0,"autoCloseOnLaunch":false,"graphicsMode":"full",)"
       R"("crashReports":true,"route":"direct","installDir":"/g"})",
       false,
       LegacyPrefs{.language = "ru",
                   .motion = true,
                   .limitMBps = 0,
                   .autoCloseOnLaunch = false,
                   .graphicsMode = "full",
                   .crashReports = true,
                   .route = "direct"},
       "/g"},
      {R"({"limitMBps":18446744073709551615,"graphicsMode":"auto","language":"en","language":"ru"})", false,
       LegacyPrefs{.language = "ru", .limitMBps = UINT64_MAX, .graphicsMode = "auto"}, std::nullopt},
      {R"({"language":"EN","graphicsMode":"Full","route":"Relay","motion":"true","crashReports":1,)"
       R"("autoCloseOnLaunch":null,"limitMBps":1.5,"installDir":"   "})",
       false, LegacyPrefs{}, std::nullopt},
      {R"({"limitMBps":-2,"installDir":5})", false, LegacyPrefs{}, std::nullopt},
      {R"({"limitMBps":1e3})", false, LegacyPrefs{}, std::nullopt},
      {R"({"limitMBps":"20"})", false, LegacyPrefs{}, std::nullopt},
      {R"(["en",false,20])", false, LegacyPrefs{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh home for each row: the import runs once per state, so in a shared folder the later
    // rows would go unread.
    testkit::TempDir dir;
    testkit::ScopedEnv home("HOME", dir.path().string());
    const fs::path data = dir / "share" / "moltrix-launcher";
    write_text(dir / "share" / "cindervox-launcher" / "settings.json", c.text);
    testkit::LogCapture log;
    const CleanupEnv env = CleanupEnv::from_system(data, "");
    auto outcome = migrate_legacy_config(env, c.settings_exists);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_TRUE(outcome->parsed) << c.text;
    EXPECT_EQ(outcome->prefs, c.prefs) << c.text;
    const MigrationState expected{.configMigrated = true, .legacyInstallDir = c.legacy_dir};
    EXPECT_EQ(outcome->state, expected) << c.text;
    EXPECT_EQ(load_state(env), expected) << c.text;
    EXPECT_EQ(log.lines(), std::vector{line(c.legacy_dir.has_value())}) << c.text;
  }
}

TEST_F(LegacyImport, NothingReadIsNoErrorAndStillOnce) {
  // The target holds valid settings, so missing prefs come from the link being refused and not
  // from bad content.
  const auto linked_file = [&] {
    write_text(dir_ / "elsewhere" / "settings.json", R"({"language":"en"})");
    fs::create_directories(old_dir());
    fs::create_symlink(dir_ / "elsewhere" / "settings.json", old_dir() / "settings.json");
  };
  const auto linked_folder = [&] {
    write_text(dir_ / "elsewhere" / "settings.json", R"({"language":"en"})");
    fs::create_directories(old_dir().parent_path());
    fs::create_directory_symlink(dir_ / "elsewhere", old_dir());
  };
  const std::pair<std::string, std::function<void()>> cases[] = {
      {"no folder", [] {}},
      {"no file", [&] { fs::create_directories(old_dir()); }},
      {"a folder as the file", [&] { fs::create_directories(old_dir() / "settings.json"); }},
      {"not JSON", [&] { write_old(R"({"language":"en")"); }},
      {"trailing text", [&] { write_old(R"({"language":"en"} x)"); }},
      {"linked file", linked_file},
      {"linked folder", linked_folder},
  };
  for (const auto& [name, prepare] : cases) {
    // The data folder given to env() lies in share as well, so this also drops the state of the
    // previous row; otherwise the import would count as run and the row would test nothing.
    fs::remove_all(dir_ / "share");
    fs::remove_all(dir_ / "elsewhere");
    prepare();
    testkit::LogCapture log;
    auto outcome = migrate_legacy_config(env(), false);
    ASSERT_TRUE(outcome) << name;
    EXPECT_FALSE(outcome->parsed) << name;
    EXPECT_EQ(outcome->prefs, std::nullopt) << name;
    EXPECT_EQ(load_state(env()), (MigrationState{.configMigrated = true})) << name;
    EXPECT_TRUE(log.lines().empty()) << name;
  }

  // A later old settings file is never looked at: the import has run.
  write_old(R"({"language":"en","installDir":"/g"})");
  testkit::LogCapture log;
  auto again = migrate_legacy_config(env(), false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->parsed);
  EXPECT_EQ(again->prefs, std::nullopt);
  EXPECT_EQ(again->state, (MigrationState{.configMigrated = true}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(LegacyImport, AnImportThatRanLeavesTheStateFileAlone) {
  write_old(R"({"language":"en"})");
  // Either flag alone ends the import. The file is compared as text because a rewrite could drop
  // the unknown key extra or change the spacing.
  for (const std::string state : {R"({"configMigrated":true,"extra":1})", R"({"done":true,"extra":1})"}) {
    write_text(state_file(env()), state);
    auto outcome = migrate_legacy_config(env(), false);
    ASSERT_TRUE(outcome);
    EXPECT_FALSE(outcome->parsed);
    EXPECT_EQ(outcome->prefs, std::nullopt);
    EXPECT_EQ(read_text(state_file(env())), state);
  }
}

TEST_F(LegacyImport, AStateThatCannotBeSavedIsTheError) {
  write_old(R"({"language":"en"})");
  // A plain file in place of the parent folder makes the save fail with ENOTDIR, number 20 on
  // Linux. The settings themselves are readable, so the empty log shows that success is reported
  // only after the state is stored.
  write_text(state_file(env()).parent_path(), "a file where the migration folder should be");
  testkit::LogCapture log;
  auto outcome = migrate_legacy_config(env(), false);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().render(), "Not a directory (os error 20)");
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace cv::legacy_cleanup
