/*
 * Checks how the cleanup's progress is stored and how its surroundings are worked out.
 * Hand-written JSON is put in the state file and read back as a whole struct, where a flaw
 * anywhere must give plain defaults instead of a partly filled state. Saving is compared byte for
 * byte and then loaded again, so the reader and the writer are held to the same form. The
 * remaining tests cover acknowledging a notice, the status derived from a state, and the folders
 * derived from arguments and environment variables.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "legacy_cleanup/cleanup_env.hpp"
#include "legacy_cleanup/state.hpp"
#include "testkit.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;

// Each test gets its own temporary folder, and no state file exists until the test writes or saves
// one.
class StateFile : public ::testing::Test {
 protected:
  // Asks the code under test for the path, so the tests follow it if it moves; the first test
  // alone pins its place.
  fs::path file() const { return state_file(env_); }
  void write(std::string_view text) const { write_text(file(), text); }

  testkit::TempDir dir_;
  // Built from dir_, so it must stay declared after it.
  CleanupEnv env_ = CleanupEnv::from_system(dir_ / "share" / "moltrix-launcher", dir_ / "games");
};

TEST_F(StateFile, LivesInTheDataFolder) {
  EXPECT_EQ(file(), dir_ / "share/moltrix-launcher/migration/cindervox_removed.json");
}

TEST_F(StateFile, ReadOrDefaults) {
  // Differs from the defaults in each field but removingId, which has a case of its own.
  // UINT64_MAX shows that the full range is read exactly, which a detour through a double would
  // lose.
  MigrationState full{.done = true,
                      .configMigrated = true,
                      .legacyInstallDir = "/old/games",
                      .completedRoots = {"/old/games/CINDERVOX", "/x"},
                      .removedRootsCount = 2,
                      .freedBytes = UINT64_MAX,
                      .preservedForeignFiles = 3,
                      .noticePending = true,
                      .userdataDone = true,
                      .desktopDone = true,
                      .legacyConfigRemoved = true,
                      .removingRoot = "/old/games/next",
                      .removingBytes = 5};
  const MigrationState defaults{};
  // Accepted are missing keys, unknown keys, any key order, outer spaces and an array that fills
  // the fields in declaration order, with the rest left at defaults. Refused are trailing text, a
  // repeated key, a negative number, 1.0 and 1e3 though both are whole, null or a string for a
  // bool, an incomplete removingId and a leading byte order mark. The long array has 15 values for
  // 14 fields; its first is true, so ignoring the surplus would show as done.
  const std::pair<std::string, MigrationState> cases[] = {
      {R"({"done":true,"configMigrated":true,"legacyInstallDir":"/old/games",)"
       R"("completedRoots":["/old/games/CINDERVOX","/x"],"removedRootsCount":2,)"
       R"("freedBytes":18446744073709551615,"preservedForeignFiles":3,"noticePending":true,)"
       R"("userdataDone":true,"desktopDone":true,"legacyConfigRemoved":true,"removingRoot":"/old/games/next",)"
       R"("removingBytes":5})",
       full},
      {R"({"removingRoot":"/old/games/next","removingBytes":5,"removingId":{"inode":7,"device":2049}})",
       {.removingRoot = "/old/games/next", .removingBytes = 5, .removingId = FolderId{.device = 2049, .inode = 7}}},
      {R"({"done":true})", {.done = true}},
      {R"( {"noticePending":true,"extra":[1,2]} )", {.noticePending = true}},
      {R"([true,true,null,["a"],1])",
       {.done = true, .configMigrated = true, .completedRoots = {"a"}, .removedRootsCount = 1}},
      {R"({"done":true}x)", defaults},
      {R"({"done":true,"done":true})", defaults},
      {R"({"freedBytes":-1})", defaults},
      {R"({"freedBytes":1.0})", defaults},
      {R"({"freedBytes":1e3})", defaults},
      {R"({"done":null})", defaults},
      {R"({"done":"true"})", defaults},
      {R"({"completedRoots":[1]})", defaults},
      {R"([true,false,null,[],0,0,0,false,false,false,false,null,0,null,0])", defaults},
      {R"({"removingRoot":5})", defaults},
      {R"({"removingId":{"device":1}})", defaults},
      {R"({"removingId":[1,2,3]})", defaults},
      {R"("done")", defaults},
      {"", defaults},
      {"\xEF\xBB\xBF{\"done\":true}", defaults},
  };
  // The cases share one file, each overwriting the last, and the text is printed to tell which one
  // failed.
  for (const auto& [text, expected] : cases) {
    write(text);
    EXPECT_EQ(load_state(env_), expected) << text;
  }
}

TEST_F(StateFile, OnlyARegularFileIsRead) {
  EXPECT_EQ(load_state(env_), MigrationState{});  // missing, folder included

  const fs::path elsewhere = dir_ / "elsewhere.json";
  // The target holds a valid state that differs from the defaults, so reading through the link
  // would be noticed.
  write_text(elsewhere, R"({"done":true})");
  fs::create_directories(file().parent_path());
  fs::create_symlink(elsewhere, file());
  EXPECT_EQ(load_state(env_), MigrationState{});
  // The next save replaces the link itself.
  ASSERT_TRUE(save_state_atomic(env_, {.configMigrated = true}));
  // A save that wrote through the link would have left it in place and changed elsewhere.json
  // instead.
  EXPECT_FALSE(fs::is_symlink(file()));
  EXPECT_EQ(read_text(elsewhere), R"({"done":true})");
  EXPECT_EQ(load_state(env_), (MigrationState{.configMigrated = true}));

  fs::remove(file());
  // A folder at the file's name must read as defaults too, not as an error that stops the caller.
  fs::create_directory(file());
  EXPECT_EQ(load_state(env_), MigrationState{});
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);  // would block a plain open for reading
  // Must return at once although nothing ever writes to the fifo; a reader that waits for a writer
  // would hang the test here.
  EXPECT_EQ(load_state(env_), MigrationState{});
}

// Pins the exact text: fields in declaration order, two-space indents, defaults written out, null
// for what is unset and no newline at the end.
TEST_F(StateFile, WrittenForm) {
  ASSERT_TRUE(save_state_atomic(env_, {.configMigrated = true}));
  EXPECT_EQ(read_text(file()),
            "{\n  \"done\": false,\n  \"configMigrated\": true,\n  \"legacyInstallDir\": null,\n"
            "  \"completedRoots\": [],\n  \"removedRootsCount\": 0,\n  \"freedBytes\": 0,\n"
            "  \"preservedForeignFiles\": 0,\n  \"noticePending\": false,\n  \"userdataDone\": false,\n"
            "  \"desktopDone\": false,\n  \"legacyConfigRemoved\": false,\n  \"removingRoot\": null,\n"
            "  \"removingBytes\": 0,\n  \"removingId\": null\n}");

  // Covers what the first form leaves out: a quote and a backslash, which are escaped, two UTF-8
  // bytes, which are written as they are, a list with entries, the largest count and a nested id.
  const MigrationState state{.legacyInstallDir = "/Games/\"Old\" \xD0\x98",
                             .completedRoots = {"/a", "/b\\c"},
                             .freedBytes = 18'446'744'073'709'551'615ull,
                             .removingId = FolderId{.device = 2049, .inode = 7}};
  ASSERT_TRUE(save_state_atomic(env_, state));
  EXPECT_EQ(read_text(file()),
            "{\n  \"done\": false,\n  \"configMigrated\": false,\n"
            "  \"legacyInstallDir\": \"/Games/\\\"Old\\\" \xD0\x98\",\n"
            "  \"completedRoots\": [\n    \"/a\",\n    \"/b\\\\c\"\n  ],\n  \"removedRootsCount\": 0,\n"
            "  \"freedBytes\": 18446744073709551615,\n  \"preservedForeignFiles\": 0,\n  \"noticePending\": false,\n"
            "  \"userdataDone\": false,\n  \"desktopDone\": false,\n  \"legacyConfigRemoved\": false,\n"
            "  \"removingRoot\": null,\n  \"removingBytes\": 0,\n"
            "  \"removingId\": {\n    \"device\": 2049,\n    \"inode\": 7\n  }\n}");
  // The whole state must survive the round trip, including the escaped characters and the count of
  // 18446744073709551615.
  EXPECT_EQ(load_state(env_), state);
}

TEST_F(StateFile, AcknowledgeWritesOnlyAPendingNotice) {
  // An extra key disappears with any rewrite, so it shows whether the file was written.
  write(R"({"done":true,"freedBytes":42,"extra":1})");
  // With no notice pending, the call still returns the loaded state but leaves the file byte for
  // byte as it was.
  auto state = acknowledge_notice(env_);
  ASSERT_TRUE(state);
  EXPECT_EQ(*state, (MigrationState{.done = true, .freedBytes = 42}));
  EXPECT_EQ(read_text(file()), R"({"done":true,"freedBytes":42,"extra":1})");

  write(R"({"done":true,"freedBytes":42,"noticePending":true,"extra":1})");
  state = acknowledge_notice(env_);
  ASSERT_TRUE(state);
  // The returned state has the flag cleared while done and the 42 bytes stay, and the file now
  // holds the same state.
  EXPECT_EQ(*state, (MigrationState{.done = true, .freedBytes = 42}));
  EXPECT_EQ(load_state(env_), *state);
  EXPECT_EQ(read_text(file()).find("extra"), std::string::npos);

  fs::remove(file());
  // A missing file is no error: the result is a successful default state, and no file is created
  // for it.
  EXPECT_EQ(acknowledge_notice(env_), MigrationState{});
  EXPECT_FALSE(fs::exists(file()));
}

// The name "done" needs both done and a pending notice; either one alone gives "idle". The freed
// bytes and the notice flag are passed on in each case, so a finished cleanup whose notice was
// acknowledged reads as idle with 7 bytes.
TEST(CleanupStatusFromState, DoneOnlyWhileItsNoticeIsPending) {
  const std::pair<MigrationState, CleanupStatus> cases[] = {
      {{}, {"idle", 0, false}},
      {{.done = true, .freedBytes = 7, .noticePending = true}, {"done", 7, true}},
      {{.done = true, .freedBytes = 7}, {"idle", 7, false}},
      {{.freedBytes = 7, .noticePending = true}, {"idle", 7, true}},
  };
  for (const auto& [state, status] : cases) EXPECT_EQ(status_from_state(state), status) << status.state;
}

TEST(CleanupEnvFromSystem, RootsFromTheDataFolderAndTheUser) {
  testkit::ScopedEnv home("HOME", "/home/ann/");
  // Unset here, so that the folders come from HOME and not from the environment the tests happen
  // to run in.
  testkit::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  testkit::ScopedEnv xdg_config("XDG_CONFIG_HOME", std::nullopt);
  testkit::ScopedEnv appimage("APPIMAGE", std::nullopt);
  // The arguments carry a "." part and trailing slashes, which must be gone from the resulting
  // paths. config_root is the parent of the state folder, here /data.
  const CleanupEnv env = CleanupEnv::from_system("/data/./moltrix-launcher/", "/games//");
  EXPECT_EQ(env.config_root, fs::path("/data"));
  EXPECT_EQ(env.state_dir, fs::path("/data/moltrix-launcher"));
  EXPECT_EQ(env.install_dir, fs::path("/games"));
  EXPECT_EQ(env.proc_root, fs::path("/proc"));
  EXPECT_EQ(env.home, fs::path("/home/ann"));
  EXPECT_EQ(env.data_dir, fs::path("/home/ann/.local/share"));
  EXPECT_EQ(env.data_local_dir, env.data_dir);
  EXPECT_EQ(env.config_dir, fs::path("/home/ann/.config"));
  ASSERT_TRUE(env.current_exe);
  // Compares the files and not the path texts, as /proc/self/exe is a link.
  EXPECT_TRUE(fs::equivalent(*env.current_exe, "/proc/self/exe"));
  EXPECT_EQ(env.appimage, std::nullopt);

  // "./moltrix-launcher" has "." as its parent and keeps it. A bare name and "/" have no usable
  // parent, so both fall back to the user's data folder.
  const std::pair<fs::path, fs::path> roots[] = {
      {"./moltrix-launcher", "."}, {"moltrix-launcher", "/home/ann/.local/share"}, {"/", "/home/ann/.local/share"}};
  for (const auto& [state_dir, root] : roots) EXPECT_EQ(CleanupEnv::from_system(state_dir, "").config_root, root);

  testkit::ScopedEnv xdg_set("XDG_DATA_HOME", "/xdg/.");
  testkit::ScopedEnv xdg_config_set("XDG_CONFIG_HOME", "/cfg/");
  testkit::ScopedEnv appimage_set("APPIMAGE", "/apps/Old.AppImage");
  // The environment is read again at this call. The bare name forces the fallback, so config_root
  // must follow XDG_DATA_HOME to /xdg, with the trailing "." dropped.
  const CleanupEnv xdg_env = CleanupEnv::from_system("moltrix-launcher", "");
  EXPECT_EQ(xdg_env.config_root, fs::path("/xdg"));
  EXPECT_EQ(xdg_env.data_dir, fs::path("/xdg"));
  EXPECT_EQ(xdg_env.config_dir, fs::path("/cfg"));
  EXPECT_EQ(xdg_env.appimage, fs::path("/apps/Old.AppImage"));
}

}  // namespace
}  // namespace cv::legacy_cleanup
