/*
 * Checks the settings codec in both directions: text to Settings with defaults and exact error
 * wording, and Settings to the pretty text kept in settings.json, plus the smaller object made for
 * the page. Where a read succeeds, the tests mostly compare whole Settings values, so a wrong
 * value in an unrelated field shows too. The write tests feed what was written back to the reader,
 * which ties the two halves together. The tests share no state, and the one that writes a file
 * does so in a temporary folder of its own.
 */
#include "settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit.hpp"

namespace cv::app {
namespace {

// Folds success and failure into one string, so that the error table can also hold an input that
// must be read ("ok").
std::string read_error(std::string_view text) {
  auto s = settings_from_json(text);
  return s ? "ok" : s.error().render();
}

// Must end in its closing brace: the Errors test cuts off that last character to append another
// member.
constexpr std::string_view kRequired =
    R"({"installDir":"/g","limitMBps":3,"language":"en","channel":"beta","remember":false})";

TEST(SettingsRead, RequiredKeysAndDefaults) {
  auto s = settings_from_json(kRequired);
  ASSERT_TRUE(s);
  Settings expected = Settings::fresh();
  expected.installDir = "/g";
  expected.limitMBps = 3;
  expected.language = "en";
  expected.channel = "playtest";  // "beta" is no channel: it would name the install folder and the URLs
  expected.remember = false;
  EXPECT_EQ(*s, expected);
  // An array is read by position, in the order of the fields. Five elements are enough, as the
  // other nine have defaults; the Errors test shows that four are not.
  EXPECT_EQ(*settings_from_json(R"(["/g",3,"en","beta",false])"), expected);
  EXPECT_EQ(default_graphics_mode(), "auto");
  EXPECT_EQ(default_route(), "direct");
  EXPECT_EQ(s->graphicsMode, default_graphics_mode());
  EXPECT_EQ(s->route, default_route());
}

TEST(SettingsRead, EveryFieldByItsKeyInAnyOrder) {
  // Distinct values, the keys in reverse order: a field read by its place instead of its key shows.
  const auto s = settings_from_json(R"({"readNewsIds":["n"],"relaySuggested":true,"route":"relay",
      "crashFallback":true,"crashReports":false,"graphicsMode":"compat","lastVersion":"1.0","autoCloseOnLaunch":false,
      "motion":true,"remember":false,"channel":"stable","language":"en","limitMBps":7,"installDir":"/g"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Settings{.installDir = "/g",
                          .limitMBps = 7,
                          .language = "en",
                          .channel = "stable",
                          .remember = false,
                          .motion = true,
                          .autoCloseOnLaunch = false,
                          .lastVersion = "1.0",
                          .graphicsMode = "compat",
                          .crashReports = false,
                          .crashFallback = true,
                          .route = "relay",
                          .relaySuggested = true,
                          .readNewsIds = {"n"}}));
}

TEST(SettingsRead, OnlyKnownChannels) {
  // The match is exact and case-sensitive, and whatever fails it becomes "playtest" instead of an
  // error. In the last case the raw string passes the escape on to the JSON reader, which decodes
  // it to "stable" plus a NUL; a comparison that stopped at the NUL would wrongly accept it.
  const std::pair<std::string, std::string> cases[] = {
      {"stable", "stable"},  {"playtest", "playtest"}, {"Stable", "playtest"}, {"", "playtest"},
      {"../..", "playtest"}, {"stable/x", "playtest"}, {"a b?c#", "playtest"}, {R"(stable\u0000)", "playtest"},
  };
  for (const auto& [channel, read] : cases) {
    // Doubled braces are fmt's escape for literal ones, so only the channel is filled in.
    const auto s = settings_from_json(
        fmt::format(R"({{"installDir":"/g","limitMBps":0,"language":"ru","channel":"{}","remember":true}})", channel));
    ASSERT_TRUE(s) << channel;
    EXPECT_EQ(s->channel, read) << channel;
  }
}

TEST(SettingsRead, Errors) {
  // Numbers are neither wrapped (-1) nor rounded (1.5), and null for a field with a default is an
  // error, not a request for the default. The duplicate key is reported although that object also
  // lacks required fields. An unknown key is skipped with its nested value.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", "missing field `installDir`"},
      {R"({"installDir":"/g","language":"en"})", "missing field `limitMBps`"},
      {R"({"installDir":"/g","limitMBps":-1,"language":"en","channel":"c","remember":true})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"installDir":"/g","limitMBps":1.5,"language":"en","channel":"c","remember":true})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"installDir":"/g","limitMBps":1,"language":"en","channel":"c","remember":true,"motion":null})",
       "invalid type: null, expected a boolean"},
      {R"({"installDir":"/g","installDir":"/h"})", "duplicate field `installDir`"},
      {R"(["/g",3,"en","beta"])", "invalid length 4, expected struct Settings with 14 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct Settings"},
      {std::string(kRequired.substr(0, kRequired.size() - 1)) + R"(,"unknown":{"x":[null]}})", "ok"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_error(text), expected) << text;
}

TEST(SettingsWrite, ExactPrettyForm) {
  Settings s = Settings::fresh();
  // Quotes and the line break in the second id must come out escaped, while the Cyrillic letters
  // are written as they are.
  s.installDir = "/home/\"p\"/Игры";
  s.readNewsIds = {"n1", "n\n2"};
  const std::string expected =
      "{\n"
      "  \"installDir\": \"/home/\\\"p\\\"/Игры\",\n"
      "  \"limitMBps\": 0,\n"
      "  \"language\": \"ru\",\n"
      "  \"channel\": \"playtest\",\n"
      "  \"remember\": true,\n"
      "  \"motion\": true,\n"
      "  \"autoCloseOnLaunch\": true,\n"
      "  \"lastVersion\": \"\",\n"
      "  \"graphicsMode\": \"auto\",\n"
      "  \"crashReports\": false,\n"
      "  \"crashFallback\": false,\n"
      "  \"route\": \"direct\",\n"
      "  \"relaySuggested\": false,\n"
      "  \"readNewsIds\": [\n"
      "    \"n1\",\n"
      "    \"n\\n2\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(*settings_to_json(s), expected);
  EXPECT_EQ(*settings_from_json(expected), s);
  const std::string fresh = *settings_to_json(Settings::fresh());
  // One break after the opening brace and one after each of the 14 fields: an empty list stays on
  // its line as [].
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 15);
  EXPECT_NE(fresh.find("\"readNewsIds\": []\n}"), std::string::npos);
  // The byte 0xff never occurs in UTF-8. Writing fails here, where the page's form puts in a
  // replacement character.
  s.installDir = "/bad\xff";
  EXPECT_EQ(settings_to_json(s).error().render(), "path contains invalid UTF-8 characters");
}

TEST(SettingsWrite, FileIsReplacedWhole) {
  testkit::TempDir dir;
  // Far longer than the new text, so a write that did not cut the old content off would leave a
  // tail of x that the reader rejects.
  testkit::write_text(dir / "settings.json", std::string(5000, 'x'));
  ASSERT_TRUE(write_settings_file(dir.path(), Settings::fresh()));
  EXPECT_EQ(*settings_from_json(testkit::read_text(dir / "settings.json")), Settings::fresh());
}

TEST(SettingsPage, ShownFieldsByKey) {
  Settings s = Settings::fresh();
  s.installDir = "/g/Игры";
  s.lastVersion = "1.0";
  s.readNewsIds = {"n"};
  // Nine of the 14 fields, sorted by key. The version is set above so that it would show here if
  // it were passed on.
  EXPECT_EQ(json::to_text(settings_page_json(s)),
            R"({"autoCloseOnLaunch":true,"crashReports":false,"graphicsMode":"auto","installDir":"/g/Игры",)"
            R"("language":"ru","limitMBps":0,"motion":true,"readNewsIds":["n"],"route":"direct"})");
  s.installDir = "/bad\xff/Игры";
  // EF BF BD is U+FFFD in UTF-8: one bad byte becomes one replacement character, and the valid
  // Cyrillic after it survives.
  EXPECT_EQ(settings_page_json(s)["installDir"], "/bad\xEF\xBF\xBD/Игры");
}

}  // namespace
}  // namespace cv::app
