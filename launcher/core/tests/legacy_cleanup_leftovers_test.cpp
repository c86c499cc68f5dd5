/*
 * Checks the removal of what the old game left outside its install folders: user data, desktop
 * entries with the AppImages they start, and its URL scheme in the mimeapps lists. The two cleanup
 * functions take a CleanupEnv and return the bytes freed, while strip_scheme_handler and
 * exec_first_word are also tested alone for their parsing rules. The captured log is compared too,
 * since it names what went, or why something was kept, and stays empty where user data is passed
 * over because of a link.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "legacy_cleanup/leftovers.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// Members are initialised in the order written, so h_ has to stay ahead of home_, which takes its
// path from it.
class Leftovers : public ::testing::Test {
 protected:
  fs::path share() const { return *h_.env.data_dir; }
  fs::path apps() const { return share() / "applications"; }
  fs::path userdata() const { return share() / "godot" / "app_userdata" / "CINDERVOX"; }

  testkit::LegacyHome h_;
  testkit::ScopedEnv home_{"HOME", h_.home.string()};  // log lines show the home folder as "~"
  testkit::LogCapture log_;
};

// Files of 4 and 2 bytes give the 6 in both the return value and the log. The MOLTRIX folder
// beside them must survive, so the removal may not reach up to app_userdata.
TEST_F(Leftovers, TheOldGamesUserDataGoesWhole) {
  write_text(userdata() / "saves" / "a.save", "1234");
  write_text(userdata() / "settings.cfg", "12");
  write_text(share() / "godot" / "app_userdata" / "MOLTRIX" / "keep", "x");
  EXPECT_EQ(cleanup_userdata(h_.env), 6u);
  EXPECT_FALSE(fs::exists(userdata()));
  EXPECT_TRUE(fs::exists(share() / "godot" / "app_userdata" / "MOLTRIX" / "keep"));
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{
                "launcher: legacy cleanup removed userdata ~/.local/share/godot/app_userdata/CINDERVOX freed=6 bytes"});
}

TEST_F(Leftovers, UserDataBehindALinkStays) {
  write_text(h_.dir / "elsewhere" / "app_userdata" / "CINDERVOX" / "a.save", "1");
  fs::create_directories(share());
  fs::create_directory_symlink(h_.dir / "elsewhere", share() / "godot");
  EXPECT_EQ(cleanup_userdata(h_.env), 0u);
  // Removes the link alone, not its target. Otherwise the folders below would be made through it,
  // inside elsewhere.
  fs::remove(share() / "godot");

  fs::create_directories(userdata().parent_path());
  fs::create_directory_symlink(h_.dir / "elsewhere" / "app_userdata" / "CINDERVOX", userdata());
  EXPECT_EQ(cleanup_userdata(h_.env), 0u);
  EXPECT_TRUE(fs::exists(h_.dir / "elsewhere" / "app_userdata" / "CINDERVOX" / "a.save"));
  EXPECT_TRUE(log_.lines().empty());

  CleanupEnv no_data = h_.env;
  no_data.data_dir.reset();
  EXPECT_EQ(cleanup_userdata(no_data), 0u);
}

// Removal is refused when the user data holds something the current launcher uses, whether that
// shows in the path as written or only after links are followed. A refusal covers the whole
// folder, so a.save next to the protected part stays too.
TEST_F(Leftovers, UserDataHoldingWhatTheLauncherKeepsStays) {
  const std::string kept = "launcher: legacy cleanup kept userdata ~/.local/share/godot/app_userdata/CINDERVOX: ";
  const fs::path inside = userdata() / "inside";
  struct Case {
    const char* what;
    fs::path CleanupEnv::*field;
    fs::path value;
    fs::path link;  // made a link to `inside` when not empty
    std::string line;
  };
  const fs::path data_link = h_.dir / "data-link";
  const fs::path playtest = h_.env.install_dir / "playtest";
  const Case cases[] = {
      {"the current install folder", &CleanupEnv::install_dir, inside, "",
       kept + "candidate overlaps protected MOLTRIX/ZORVAN subtree"},
      {"the launcher's data folder through a link", &CleanupEnv::state_dir, data_link, data_link,
       kept + "candidate is equal to or ancestor of a canonical protected path"},
      {"a channel folder linked into it", &CleanupEnv::install_dir, h_.env.install_dir, playtest,
       kept + "candidate overlaps canonical MOLTRIX/ZORVAN subtree"},
  };
  for (const Case& c : cases) {
    // The log runs on over the rows, so lines already there are skipped when the row's own single
    // line is compared.
    const std::size_t logged = log_.lines().size();
    write_text(userdata() / "a.save", "1234");
    write_text(inside / "stable" / "game.pck", "mine");
    // A copy, so a field changed for one row does not carry over to the next.
    CleanupEnv env = h_.env;
    env.*c.field = c.value;
    if (!c.link.empty()) fs::create_directory_symlink(inside, c.link);
    EXPECT_EQ(cleanup_userdata(env), 0u) << c.what;
    EXPECT_EQ(read_text(inside / "stable" / "game.pck"), "mine") << c.what;
    EXPECT_EQ(read_text(userdata() / "a.save"), "1234") << c.what;
    const std::vector<std::string> lines = log_.lines();
    EXPECT_EQ(std::vector(lines.begin() + logged, lines.end()), std::vector<std::string>{c.line}) << c.what;
  }
}

// An entry is chosen by its file name, in upper or lower case, and not by its content:
// other.desktop holds the same text as a removed entry and stays. The AppImage behind an Exec line
// is judged separately, so an entry can go while the file it starts is kept.
TEST_F(Leftovers, OldDesktopEntriesAndTheirAppImages) {
  const fs::path old_games = h_.dir / "Old Games";
  write_text(old_games / "cindervox-launcher.AppImage", "0123456789");
  write_text(h_.dir / "Moltrix" / "cindervox-launcher.AppImage", "kept");
  write_text(h_.dir / "own" / "Cindervox-Launcher-2.appimage", "own");
  h_.env.appimage = h_.dir / "own" / "Cindervox-Launcher-2.appimage";

  const std::string quoted =
      "[Desktop Entry]\r\nExec=\"" + old_games.string() + "/cindervox-launcher.AppImage\" %U\r\n";
  // The first word here is env, so this entry leads to no AppImage of its own.
  const std::string env_word = "Exec=env X=1 " + old_games.string() + "/cindervox-launcher.AppImage\n";
  const std::string guarded = "Exec=" + (h_.dir / "Moltrix").string() +
                              "/cindervox-launcher.AppImage\n  Exec=  " + h_.env.appimage->string() + "\nExec=\n";
  write_text(apps() / "Cindervox-Launcher.DESKTOP", quoted);
  write_text(apps() / "my-cindervox.desktop", env_word);
  write_text(apps() / "z-cindervox.desktop", guarded);
  write_text(apps() / "bad-cindervox.desktop", "Exec=\xff");
  write_text(apps() / "cindervox.desktop.bak", quoted);
  write_text(apps() / "other.desktop", quoted);
  write_text(h_.dir / "linked.desktop", quoted);
  fs::create_symlink(h_.dir / "linked.desktop", apps() / "linked-cindervox.desktop");

  // The 6 is the size of bad-cindervox.desktop: five characters of Exec= and one byte that is not
  // valid UTF-8. The AppImage adds its 10 bytes once, though two entries mention it.
  const std::uint64_t entries = quoted.size() + env_word.size() + guarded.size() + 6;
  EXPECT_EQ(cleanup_linux_leftovers(h_.env), 10 + entries);

  EXPECT_FALSE(fs::exists(old_games / "cindervox-launcher.AppImage"));
  EXPECT_TRUE(fs::exists(h_.dir / "Moltrix" / "cindervox-launcher.AppImage"));
  EXPECT_TRUE(fs::exists(*h_.env.appimage));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(apps())) left.push_back(entry.path().filename().string());
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"cindervox.desktop.bak", "linked-cindervox.desktop", "other.desktop"}));
  // Entries are handled in byte order of their names, so the capital C comes before bad, my and z,
  // and the AppImage goes before the entry that led to it.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{
                              "launcher: legacy cleanup removed old AppImage " + old_games.string() +
                                  "/cindervox-launcher.AppImage freed=10 bytes",
                              "launcher: legacy cleanup removed desktop entry ~/.local/share/applications/"
                              "Cindervox-Launcher.DESKTOP",
                              "launcher: legacy cleanup removed desktop entry ~/.local/share/applications/"
                              "bad-cindervox.desktop",
                              "launcher: legacy cleanup removed desktop entry ~/.local/share/applications/"
                              "my-cindervox.desktop",
                              "launcher: legacy cleanup removed desktop entry ~/.local/share/applications/"
                              "z-cindervox.desktop",
                          }));
}

// Of the four lines the second and fourth go, despite their indent and the missing newline at the
// end; the rest keeps its CRLF. Editing a list does not count as bytes freed, hence the 0.
TEST_F(Leftovers, TheOldUrlSchemeLeavesBothMimeappsLists) {
  const std::string list =
      "[Default Applications]\r\n  x-scheme-handler/cindervox=cindervox.desktop\r\n"
      "x-scheme-handler/moltrix=moltrix.desktop\r\n\tx-scheme-handler/cindervox=b.desktop";
  write_text(apps() / "mimeapps.list", list);
  write_text(h_.home / ".config" / "mimeapps.list", list);
  write_text(share() / "mimeapps.list", list);  // no place the desktop reads
  EXPECT_EQ(cleanup_linux_leftovers(h_.env), 0u);
  const std::string stripped = "[Default Applications]\r\nx-scheme-handler/moltrix=moltrix.desktop\r\n";
  EXPECT_EQ(read_text(apps() / "mimeapps.list"), stripped);
  EXPECT_EQ(read_text(h_.home / ".config" / "mimeapps.list"), stripped);
  EXPECT_EQ(read_text(share() / "mimeapps.list"), list);
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{
                "launcher: legacy cleanup stripped x-scheme-handler/cindervox from ~/.local/share/applications/"
                "mimeapps.list",
                "launcher: legacy cleanup stripped x-scheme-handler/cindervox from ~/.config/mimeapps.list"}));
}

// The key must match in case, be followed directly by = and start its line. A file without such a
// line, even an empty one, is a success that logs nothing.
TEST(StripSchemeHandler, OnlyExactLinesOfARealFile) {
  testkit::TempDir d;
  testkit::LogCapture log;
  const fs::path file = d / "mimeapps.list";
  for (const std::string text : {"X-Scheme-Handler/cindervox=a.desktop\n", "x-scheme-handler/cindervox-beta=a.desktop",
                                 "a=x-scheme-handler/cindervox=b\n", ""}) {
    write_text(file, text);
    ASSERT_TRUE(strip_scheme_handler(file));
    EXPECT_EQ(read_text(file), text);
  }
  EXPECT_TRUE(log.lines().empty());

  write_text(d / "target.list", "x-scheme-handler/cindervox=a.desktop\n");
  fs::remove(file);
  fs::create_symlink(d / "target.list", file);
  EXPECT_TRUE(strip_scheme_handler(file));
  EXPECT_TRUE(strip_scheme_handler(d / "missing.list"));
  EXPECT_EQ(read_text(d / "target.list"), "x-scheme-handler/cindervox=a.desktop\n");

  // The link has to go first, or write_text would write to its target. Here one invalid UTF-8 byte
  // makes the call fail although a matching line is present.
  fs::remove(file);
  write_text(file, "x-scheme-handler/cindervox=a.desktop\n\xff\n");
  EXPECT_FALSE(strip_scheme_handler(file));
  EXPECT_TRUE(log.lines().empty());
}

// Quoted parts join the word around them, so /opt/a"b c"d gives /opt/ab cd. Broken input still
// gives a word: an open quote takes the rest of the text, and a lone backslash at the end is
// dropped.
TEST(ExecFirstWord, ShellWordRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"/opt/Old Games/cindervox-launcher.AppImage\" %U", "/opt/Old Games/cindervox-launcher.AppImage"},
      {"env X=1 /opt/cindervox-launcher.AppImage", "env"},
      {"/opt/a\\ b/c --x", "/opt/a b/c"},
      {"'/opt/\"q\"/x' y", "/opt/\"q\"/x"},
      {"\"/opt/a\\\"b\" y", "/opt/a\"b"},
      {"/opt/a\"b c\"d e", "/opt/ab cd"},
      {"\"/opt/open quote", "/opt/open quote"},
      {"/opt/end\\", "/opt/end"},
      {"/opt/x\xe2\x80\x83y", "/opt/x"},  // an em space is white space too
      {"/opt/\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0 z", "/opt/\xd0\x98\xd0\xb3\xd1\x80\xd0\xb0"},
      {"", ""},
  };
  for (const auto& [value, word] : cases) EXPECT_EQ(exec_first_word(value), word) << value;
}

}  // namespace
}  // namespace cv::legacy_cleanup
