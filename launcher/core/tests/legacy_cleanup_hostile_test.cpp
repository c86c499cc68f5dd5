// A whole cleanup pass on a home laid with traps: links named with a trailing "/", names with line breaks, the
// web view's folder, and folders mounted from other disks.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "env.hpp"
#include "legacy_cleanup/pass.hpp"
#include "legacy_cleanup/removal.hpp"
#include "legacy_home.hpp"
#include "log_capture.hpp"

extern char** environ;

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::write_text;
using Lines = std::vector<std::string>;

// The file's content, or "missing" when nothing is there.
std::string content(const fs::path& file) { return fs::exists(fs::symlink_status(file)) ? read_text(file) : "missing"; }

class HostileHome : public ::testing::Test {
 protected:
  std::uint64_t size(const fs::path& file) const { return fs::file_size(file); }

  testkit::LegacyHome h_;
  testkit::ScopedEnv home_{"HOME", h_.home.string()};
  testkit::LogCapture log_;
  fs::path root_ = h_.old_root();
  fs::path share_ = *h_.env.data_dir;
};

TEST_F(HostileHome, LinksLineBreaksAndTheWebViewsFolder) {
  // The older launcher's install folder names a link with a trailing "/": what it points at is someone else's.
  const fs::path theirs = h_.dir / "theirs";
  h_.old_install(theirs, {{"a.pck", "1"}});
  fs::create_directory_symlink(theirs, h_.dir / "OldLink");
  const std::string link = (h_.dir / "OldLink").string();
  // An old install and a player's file with line breaks in their names.
  const fs::path install = root_ / "two\nlines";
  h_.old_install(install, {{"a.pck", "12"}});
  write_text(install / "save\nfile", "mine");
  // The web view's folder linked to where the engine kept its data by default, the older launcher's folder.
  const fs::path engine_default = h_.env.config_root / "cindervox-launcher";
  write_text(engine_default / "storage" / "salt", "live");
  fs::create_directory_symlink(engine_default, web_view_folder(h_.env.state_dir));
  ASSERT_TRUE(save_state_atomic(h_.env, {.configMigrated = true, .legacyInstallDir = link + "/"}));
  const std::uint64_t freed = 2 + size(install / "CINDERVOX.x86_64") + size(install / ".cvl/installed.json");
  const std::string key = fs::canonical(install).string();

  auto outcome = run_cleanup_once(h_.env);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->state, (MigrationState{.done = true,
                                            .configMigrated = true,
                                            .legacyInstallDir = link + "/",
                                            .completedRoots = {key},
                                            .removedRootsCount = 1,
                                            .freedBytes = freed,
                                            .preservedForeignFiles = 1,
                                            .noticePending = true,
                                            .userdataDone = true,
                                            .desktopDone = true,
                                            .legacyConfigRemoved = true}));
  EXPECT_EQ(load_state(h_.env), outcome->state);
  const std::pair<fs::path, std::string> files[] = {
      {theirs / "a.pck", "1"},
      {theirs / ".cvl" / "installed.json", testkit::LegacyHome::manifest_json({{"a.pck", "1"}}, "CINDERVOX.x86_64")},
      {install / "save\nfile", "mine"},
      {install / "a.pck", "missing"},
      {install / ".cvl", "missing"},
      {engine_default / "storage" / "salt", "live"},
  };
  for (const auto& [file, expected] : files) EXPECT_EQ(content(file), expected) << file;
  EXPECT_TRUE(
      log_.contains("launcher: legacy cleanup kept old config ~/.local/share/cindervox-launcher: candidate "
                    "overlaps canonical MOLTRIX/ZORVAN subtree"));

  // Each removal refuses the link however it is spelt.
  for (const std::string& spelt : {link + "/", link + "/.", link + "//./"}) {
    const auto validated = validate_candidate(h_.env, spelt);
    EXPECT_EQ(validated ? "ok" : validated.error().render(), "candidate is a symlink or reparse point");
    EXPECT_FALSE(hold_folder(spelt));
  }
  EXPECT_EQ(content(theirs / "a.pck"), "1");
  EXPECT_TRUE(fs::is_symlink(h_.dir / "OldLink"));
}

// Runs `args` and gives its exit status (-1 when it did not exit).
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr const char* kInMountNamespace = "CVTEST_IN_MOUNT_NAMESPACE";

// Runs the current test again inside `unshare -rm`, where a user namespace makes this user root of a mount
// namespace of its own; its exit status, or none when the kernel refuses such a namespace.
std::optional<int> rerun_in_mount_namespace() {
  if (run({"unshare", "-rm", "true"}) != 0) return std::nullopt;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  testkit::ScopedEnv inside(kInMountNamespace, "1");
  return run({"unshare", "-rm", fs::read_symlink("/proc/self/exe").string(),
              fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())});
}

// Mounts made for one test, undone before its folders are removed.
class Mounts {
 public:
  ~Mounts() {
    for (auto it = targets_.rbegin(); it != targets_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  // Another folder of the same disk, seen at `target` as well.
  void bind(const fs::path& source, const fs::path& target) { add(source.c_str(), target, nullptr, MS_BIND); }
  // A disk of its own at `target`.
  void fresh_disk(const fs::path& target) { add("none", target, "tmpfs", 0); }

 private:
  void add(const char* source, const fs::path& target, const char* type, unsigned long flags) {
    fs::create_directories(target);
    ASSERT_EQ(::mount(source, target.c_str(), type, flags, nullptr), 0) << target << ": " << std::strerror(errno);
    targets_.push_back(target);
  }
  std::vector<fs::path> targets_;
};

TEST_F(HostileHome, NoRemovalCrossesIntoAnotherFileSystem) {
  if (!std::getenv(kInMountNamespace)) {
    const auto status = rerun_in_mount_namespace();
    if (!status) GTEST_SKIP() << "the kernel refuses an unprivileged mount namespace (unshare -rm)";
    EXPECT_EQ(*status, 0);
    return;
  }
  Mounts mounts;
  const fs::path disk = h_.dir / "disk";
  const fs::path install = root_ / "a";
  h_.old_install(install, {{"data/main.pck", "0123456789"}, {"b.pck", "12"}});
  write_text(install / "cache" / "own.bin", "123");
  // logs is a folder of the same disk bound there: only its mount tells it apart.
  write_text(disk / "logs" / "precious.txt", "theirs");
  mounts.bind(disk / "logs", install / "logs");
  // data, with the listed file in it, and a folder inside cache lie on disks of their own.
  mounts.fresh_disk(install / "data");
  write_text(install / "data" / "main.pck", "theirs");
  mounts.fresh_disk(install / "cache" / "nested");
  write_text(install / "cache" / "nested" / "c.bin", "theirs");
  // The old game's user data holds a bound folder; the older launcher's folder is a mount point itself.
  const fs::path userdata = share_ / "godot" / "app_userdata" / "CINDERVOX";
  write_text(userdata / "x.save", "1234");
  write_text(disk / "shared" / "keep.txt", "theirs");
  mounts.bind(disk / "shared", userdata / "shared");
  mounts.fresh_disk(h_.env.config_root / "cindervox-launcher");
  write_text(h_.env.config_root / "cindervox-launcher" / "settings.json", "{}");
  ASSERT_TRUE(save_state_atomic(h_.env, {.configMigrated = true}));
  const std::uint64_t freed_install =
      2 + 3 + size(install / "CINDERVOX.x86_64") + size(install / ".cvl/installed.json");

  auto outcome = run_cleanup_once(h_.env);
  ASSERT_TRUE(outcome) << outcome.error().render();
  EXPECT_EQ(outcome->state.removedRootsCount, 1u);
  EXPECT_EQ(outcome->state.preservedForeignFiles, 3u);  // data, logs and cache/nested, each as one entry
  EXPECT_EQ(outcome->state.freedBytes, freed_install + 4);
  const std::pair<fs::path, std::string> files[] = {
      {disk / "logs" / "precious.txt", "theirs"},
      {install / "data" / "main.pck", "theirs"},
      {install / "cache" / "nested" / "c.bin", "theirs"},
      {install / "cache" / "own.bin", "missing"},
      {install / "b.pck", "missing"},
      {install / ".cvl", "missing"},
      {disk / "shared" / "keep.txt", "theirs"},
      {userdata / "x.save", "missing"},
      {h_.env.config_root / "cindervox-launcher" / "settings.json", "{}"},
  };
  for (const auto& [file, expected] : files) EXPECT_EQ(content(file), expected) << file;
  const Lines lines = log_.lines();
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 4),
            (Lines{
                "launcher: legacy cleanup kept ~/Games/CINDERVOX/a/data: on another file system",
                "launcher: legacy cleanup kept ~/Games/CINDERVOX/a/logs: on another file system",
                "launcher: legacy cleanup kept ~/Games/CINDERVOX/a/cache/nested: on another file system",
                fmt::format("launcher: legacy cleanup removed ~/Games/CINDERVOX/a freed={} bytes foreign_kept=3",
                            freed_install),
            }));
  EXPECT_TRUE(log_.contains(
      "launcher: legacy cleanup kept ~/.local/share/godot/app_userdata/CINDERVOX/shared: on another file system"));
  EXPECT_TRUE(log_.contains("launcher: legacy cleanup kept ~/.local/share/cindervox-launcher: on another file system"));
}

}  // namespace
}  // namespace cv::legacy_cleanup
