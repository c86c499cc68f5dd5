// A cleanup pass killed (SIGKILL) right after each change it makes to the disk, then a new pass: the end is the
// one an uninterrupted pass reaches, every install removed and counted once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <string>

#include "legacy_cleanup/pass.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

namespace {

// Every change the cleanup makes to the disk goes through these, in place of the C library's. Armed in a child
// process, the Nth change that succeeds is its last.
std::atomic<int> changes_before_kill = 0;  // 0: never

long changed(long result) {
  if (result == 0 && changes_before_kill > 0 && --changes_before_kill == 0) ::kill(::getpid(), SIGKILL);
  return result;
}

}  // namespace

extern "C" {
int unlinkat(int dir, const char* path, int flags) noexcept {
  return static_cast<int>(changed(::syscall(SYS_unlinkat, dir, path, flags)));
}
int unlink(const char* path) noexcept { return unlinkat(AT_FDCWD, path, 0); }
int rmdir(const char* path) noexcept { return unlinkat(AT_FDCWD, path, AT_REMOVEDIR); }
int rename(const char* from, const char* to) noexcept {
  return static_cast<int>(changed(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to)));
}
}

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::write_text;

// Many old installs: listed files in folders, a listed file inside a known folder, a player's file, a name with
// a line break, one that is refused, and one under the older launcher's install folder.
void lay_out(const testkit::LegacyHome& h) {
  const fs::path root = h.old_root();
  h.old_install(root / "a", {{"a.pck", "0123456789"}, {"data/sub/x.bin", "123"}, {"logs/a.log", "12"}});
  write_text(root / "a" / "cache" / "c.bin", "1234");
  h.old_install(root / "b", {{"b.pck", "01234"}}, "");
  write_text(root / "b" / "saves" / "mine.sav", "keep");
  h.old_install(root / "c", {{"c.pck", "1"}});
  write_text(root / "c" / ".cvl" / "installed.json", R"({"game":"zorvan"})");
  h.old_install(root / "d\nnext", {{"d.pck", "123456"}, {".godot/g", "1"}});
  h.old_install(h.dir / "Old Games", {{"e.pck", "12345678"}});
  ASSERT_TRUE(save_state_atomic(h.env, {.configMigrated = true, .legacyInstallDir = (h.dir / "Old Games").string()}));
}

// Every entry under the home's temporary folder but the launcher's data folder, with its content, relative.
std::map<std::string, std::string> disk(const testkit::LegacyHome& h) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(h.dir.path()); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == h.env.state_dir) it.disable_recursion_pending();
    out[it->path().lexically_relative(h.dir.path()).string()] =
        it->is_regular_file() ? testkit::read_text(it->path()) : "";
  }
  return out;
}

// The state with every path under `from` moved under `to`.
MigrationState moved(MigrationState state, const fs::path& from, const fs::path& to) {
  const auto move = [&](std::string& path) { path = (to / fs::path(path).lexically_relative(from)).string(); };
  for (std::string& key : state.completedRoots) move(key);
  if (state.legacyInstallDir) move(*state.legacyInstallDir);
  return state;
}

// Runs a pass in a child that is killed after `changes` changes; false when the pass ended first.
bool pass_killed_after(const CleanupEnv& env, int changes) {
  const pid_t child = ::fork();
  if (child == 0) {
    changes_before_kill = changes;
    ::_exit(run_cleanup_once(env) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pass failed";
  return false;
}

TEST(InterruptedPass, AKillAtAnyChangeThenANewPassEndsAsOnePassDoes) {
  testkit::LogCapture log;
  testkit::LegacyHome whole;
  lay_out(whole);
  auto outcome = run_cleanup_once(whole.env);
  ASSERT_TRUE(outcome) << outcome.error().render();
  ASSERT_EQ(outcome->state.removedRootsCount, 4u);
  const std::map<std::string, std::string> expected_disk = disk(whole);

  bool killed = true;
  for (int changes = 1; killed; ++changes) {
    testkit::LegacyHome h;
    lay_out(h);
    killed = pass_killed_after(h.env, changes);
    auto finished = run_cleanup_once(h.env);
    ASSERT_TRUE(finished) << finished.error().render();
    EXPECT_EQ(finished->state, moved(outcome->state, whole.dir.path(), h.dir.path())) << "killed after " << changes;
    EXPECT_EQ(disk(h), expected_disk) << "killed after " << changes;
    ASSERT_LT(changes, 200) << "the pass never ended";
  }
}

// A pass killed once the removal of install a is recorded as under way, before anything of it went; then a is
// moved, or removed by someone else. The next pass counts only what it removes itself: it ends as one pass over
// the home as it is then.
TEST(InterruptedPass, AnInstallMovedOrRemovedMeanwhileIsCountedOnlyWhereItIsRemoved) {
  testkit::LogCapture log;
  struct Change {
    const char* what;
    void (*apply)(const fs::path& install);
    std::uint64_t roots;
  };
  const Change changes[] = {
      {"moved", [](const fs::path& a) { fs::rename(a, a.string() + "-moved"); }, 4},
      {"removed", [](const fs::path& a) { fs::remove_all(a); }, 3},
  };
  for (const Change& change : changes) {
    testkit::LegacyHome reference;
    lay_out(reference);
    change.apply(reference.old_root() / "a");
    auto expected = run_cleanup_once(reference.env);
    ASSERT_TRUE(expected) << expected.error().render();
    ASSERT_EQ(expected->state.removedRootsCount, change.roots);

    testkit::LegacyHome h;
    lay_out(h);
    ASSERT_TRUE(pass_killed_after(h.env, 1));
    ASSERT_EQ(load_state(h.env).removingRoot, fs::canonical(h.old_root() / "a").string());
    change.apply(h.old_root() / "a");
    auto outcome = run_cleanup_once(h.env);
    ASSERT_TRUE(outcome) << outcome.error().render();
    EXPECT_EQ(outcome->state, moved(expected->state, reference.dir.path(), h.dir.path())) << change.what;
    EXPECT_EQ(disk(h), disk(reference)) << change.what;
  }
}

enum class Stage { under_way, counted };

// A home holding install a alone, and a pass on it killed at the first change after which the saved state shows
// the removal of a at `stage`: recorded as under way before anything went, or counted once a was emptied.
std::unique_ptr<testkit::LegacyHome> killed_at(Stage stage) {
  for (int changes = 1; changes < 100; ++changes) {
    auto h = std::make_unique<testkit::LegacyHome>();
    h->old_install(h->old_root() / "a", {{"a.pck", "0123"}, {"data/x.bin", "1"}});
    EXPECT_TRUE(save_state_atomic(h->env, {.configMigrated = true}));
    if (!pass_killed_after(h->env, changes)) break;
    const MigrationState state = load_state(h->env);
    if (state.removingRoot && (stage == Stage::under_way || !state.completedRoots.empty())) return h;
  }
  ADD_FAILURE() << "no pass was killed at that stage";
  return nullptr;
}

// The state file as an older launcher wrote it, without the identity of the folder under removal.
void drop_identity(const testkit::LegacyHome& h) {
  std::string text = testkit::read_text(state_file(h.env));
  if (const auto at = text.find(",\n  \"removingId\""); at != std::string::npos)
    text.erase(at, text.rfind('}') - at - 1);
  write_text(state_file(h.env), text);
}

// Between the kill and the next start the player changes what lies at the name of the install under removal. The
// next pass removes nothing there, not even an empty folder, and says why it forgot the removal.
TEST(InterruptedPass, AResumedRemovalActsOnlyWhereItsOwnFolderStillIs) {
  struct Change {
    const char* what;
    Stage stage;
    void (*apply)(const testkit::LegacyHome& h, const fs::path& a);
    std::vector<std::string> staying;  // under the temporary folder
    std::string reason;                // empty: the system's own error
  };
  const auto another_folder = [](const testkit::LegacyHome& h, const fs::path& a) {
    fs::rename(a, h.dir / "moved");
    fs::create_directories(a / "empty" / "deeper");
  };
  const auto an_empty_folder = [](const testkit::LegacyHome& h, const fs::path& a) {
    fs::rename(a, h.dir / "moved");
    fs::create_directory(a);
  };
  const auto a_link_on_the_way = [](const testkit::LegacyHome& h, const fs::path&) {
    fs::rename(h.old_root(), h.dir / "moved");
    fs::create_directories(h.dir / "outside" / "a" / "empty");
    fs::create_directory_symlink(h.dir / "outside", h.old_root());
  };
  const auto the_same_folder = [](const testkit::LegacyHome& h, const fs::path&) { drop_identity(h); };
  const Change changes[] = {
      {"another folder at its name",
       Stage::under_way,
       another_folder,
       {"home/Games/CINDERVOX/a/empty/deeper"},
       "another folder is at its name"},
      {"an empty folder at its name",
       Stage::counted,
       an_empty_folder,
       {"home/Games/CINDERVOX/a"},
       "another folder is at its name"},
      {"a link on the way to another folder", Stage::under_way, a_link_on_the_way, {"outside/a/empty"}, ""},
      {"a record without the folder's identity",
       Stage::counted,
       the_same_folder,
       {"home/Games/CINDERVOX/a"},
       "its folder's identity was not recorded"},
  };
  for (const Change& change : changes) {
    const auto h = killed_at(change.stage);
    ASSERT_TRUE(h) << change.what;
    testkit::ScopedEnv home("HOME", h->home.string());
    testkit::LogCapture log;
    change.apply(*h, h->old_root() / "a");

    auto outcome = run_cleanup_once(h->env);
    ASSERT_TRUE(outcome) << change.what << ": " << outcome.error().render();
    EXPECT_EQ(outcome->state.removedRootsCount, change.stage == Stage::counted ? 1u : 0u) << change.what;
    for (const std::string& staying : change.staying)
      EXPECT_TRUE(fs::is_directory(h->dir / staying)) << change.what << ": " << staying;
    const std::string line = "launcher: legacy cleanup forgot the removal of ~/Games/CINDERVOX/a: " + change.reason;
    EXPECT_TRUE(log.contains(line)) << change.what << ": " << testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace cv::legacy_cleanup
