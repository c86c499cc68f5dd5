/*
 * Tests the decisions made before an old install is removed: how paths compare, which folders are
 * refused, how the manifest is read, where candidates are found and whether the old game still
 * runs. Discovery only gathers folders that look like installs; validation then repeats the path
 * rules and adds checks on the folder, its .cvl and its manifest. Most tests build their own
 * LegacyHome and compare the exact error text, because that text shows which of several rules
 * refused first.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "legacy_cleanup/candidates.hpp"
#include "legacy_cleanup/old_game.hpp"
#include "legacy_cleanup/paths.hpp"
#include "legacy_home.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;
using testkit::write_text;

// The error's text in full, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error().render();
}

TEST(PathComponents, KeysAndAncestors) {
  using Keys = std::vector<std::string>;
  // The root is a component of its own, while doubled slashes, an inner "." and the closing slash
  // vanish, which leaves four keys.
  EXPECT_EQ(path_component_keys("/a//b/./c/"), (Keys{"/", "a", "b", "c"}));
  // A leading "." stays, and ".." is kept rather than resolved against "a".
  EXPECT_EQ(path_component_keys("./a/../b"), (Keys{".", "a", "..", "b"}));
  // A byte that is not valid UTF-8 becomes the replacement character U+FFFD, three bytes long.
  EXPECT_EQ(path_component_keys("/a/\xff"), (Keys{"/", "a", "\xEF\xBF\xBD"}));
  EXPECT_EQ(path_component_keys(""), Keys{});

  // Whole components are compared, so "/a/b" is no ancestor of "/a/bc" although the text is a
  // prefix. Case counts, and an empty path is related to nothing on either side.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"/a/b", "/a/b/c", true}, {"/a/b", "/a/b/", true}, {"/a/b", "/a/bc", false},        {"/a/b/c", "/a/b", false},
      {"", "/a", false},        {"/a", "", false},       {"/Users/x", "/users/x", false},
  };
  for (const auto& [a, b, expected] : cases) EXPECT_EQ(is_same_or_ancestor(a, b), expected) << a << " " << b;

  // The closing slash is ignored here; the standard parent_path would give "/a/b" instead.
  EXPECT_EQ(parent_of_name("/a/b/"), fs::path("/a"));
  EXPECT_EQ(parent_of_name("/a"), fs::path("/"));
  // Neither ".." nor the root is a name that could be taken off, so there is no parent to give.
  EXPECT_EQ(parent_of_name("/a/.."), std::nullopt);
  EXPECT_EQ(parent_of_name("/"), std::nullopt);
}

TEST(CheckCandidatePath, FirstRefusingRuleWins) {
  testkit::LegacyHome h;
  const fs::path& d = h.dir.path();
  // Protected entries reached through links: the checks see through them.
  fs::create_directories(d / "real" / "home");
  fs::create_directories(d / "real" / "games");
  fs::create_directory_symlink(d / "real" / "home", d / "homelink");
  fs::create_directory_symlink(d / "real" / "games", d / "gameslink");
  // In this copy the home and the install folder are spelt through links, so a path below "real"
  // can be recognised only after the protected paths are resolved.
  CleanupEnv linked = h.env;
  linked.home = d / "homelink";
  linked.install_dir = d / "gameslink";

  const std::string ancestor = "candidate is equal to or ancestor of a protected path";
  const std::string overlap = "candidate overlaps protected MOLTRIX/ZORVAN subtree";
  // The component count includes the root: "/srv" has two and is refused, "/srv/old" has three and
  // passes. Product names match a whole component in any case, so zOrVaN is refused and zorvan2 is
  // not. Names such as Games are protected only as the last component, which lets Games/CINDERVOX
  // through. In the last row "real" holds both the home and the games folder, and the ancestor
  // rule answers before the overlap rule.
  const std::tuple<const CleanupEnv*, fs::path, std::string> cases[] = {
      {&h.env, "", "candidate path is not absolute"},
      {&h.env, "srv/old/x", "candidate path is not absolute"},
      {&h.env, "/srv/../old/x", "candidate path contains parent traversal"},
      {&h.env, "/srv", "candidate path has fewer than 3 components"},
      {&h.env, "/srv/old", "ok"},
      {&h.env, "/srv/Moltrix/old", "candidate touches protected MOLTRIX/ZORVAN path"},
      {&h.env, "/srv/zOrVaN", "candidate touches protected MOLTRIX/ZORVAN path"},
      {&h.env, "/srv/zorvan2/old", "ok"},
      {&h.env, "/srv/x/Games", "candidate is a protected directory"},
      {&h.env, "/srv/x/Program Files (x86)", "candidate is a protected directory"},
      {&h.env, "/srv/x/games2", "ok"},
      {&h.env, h.home, ancestor},
      {&h.env, d, ancestor},
      {&h.env, d / "bin", ancestor},  // holds the running launcher
      {&h.env, h.env.state_dir / "migration", overlap},
      {&h.env, h.home / "Games" / "CINDERVOX", "ok"},
      {&h.env, h.home / ".local/share/cindervox-launcher", "ok"},
      {&linked, d / "real" / "home", "candidate is equal to or ancestor of a canonical protected path"},
      {&linked, d / "gameslink" / "old", overlap},
      {&linked, d / "real" / "games" / "old", "candidate overlaps canonical MOLTRIX/ZORVAN subtree"},
      {&linked, d / "real", "candidate is equal to or ancestor of a canonical protected path"},
  };
  for (const auto& [env, path, expected] : cases)
    EXPECT_EQ(outcome(check_candidate_path(*env, path)), expected) << path;

  // Without a home folder the default roots of both products are not there to protect.
  CleanupEnv homeless = h.env;
  homeless.home.reset();
  EXPECT_EQ(homeless.default_moltrix_root(), std::nullopt);
  EXPECT_EQ(outcome(check_candidate_path(homeless, d / "x" / "old")), "ok");
}

// The reader accepts a struct either as an object or as an array in field order, and the error
// texts cover both forms.
TEST(LegacyManifestReading, Table) {
  // A file entry needs at least its path, so [] has invalid length 0. The manifest array may stop
  // early but may not hold a fourth element.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"game":"cindervox","files":[{"size":1}]})", "missing field `path`"},
      {R"({"game":"cindervox","files":[[]]})", "invalid length 0, expected struct LegacyFile with 2 elements"},
      {R"({"game":"cindervox","game":"cindervox"})", "duplicate field `game`"},
      {R"(["cindervox","CINDERVOX.x86_64",[],1])", "invalid length 4, expected struct LegacyManifest with 3 elements"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(outcome(parse_legacy_manifest(text)), message) << text;
  // Only the struct's name is required in this message; the rest of the wording is left open.
  EXPECT_NE(outcome(parse_legacy_manifest(R"(5)")).find("struct LegacyManifest"), std::string::npos);
  // Text after the closing brace is an error, even though the object before it is complete.
  EXPECT_NE(outcome(parse_legacy_manifest(R"({"game":"cindervox"} x)")), "ok");
  // Sizes are unsigned, so -1 fails instead of wrapping round to a huge number.
  EXPECT_NE(outcome(parse_legacy_manifest(R"({"files":[{"path":"a","size":-1}]})")), "ok");

  // A null game counts as absent, a missing size as 0 and a missing exe as empty, while the
  // unknown keys "x" and "other" are ignored.
  EXPECT_EQ(parse_legacy_manifest(R"({"game":null,"files":[["a"],{"path":"b","size":3,"x":1}],"other":{}})"),
            (LegacyManifest{.files = {{"a", 0}, {"b", 3}}}));
  EXPECT_EQ(parse_legacy_manifest(R"(["cindervox","CINDERVOX.exe"])"),
            (LegacyManifest{.game = "cindervox", .exe = "CINDERVOX.exe"}));
}

TEST(LegacyManifestReading, NamesTheOldGame) {
  // A non-empty game name decides alone and must be exactly "cindervox"; a matching exe cannot
  // rescue "CINDERVOX" or "moltrix". The exe is consulted only when the game is absent or empty,
  // and its case counts too.
  const std::pair<LegacyManifest, bool> cases[] = {
      {{.game = "cindervox"}, true},
      {{.game = "CINDERVOX", .exe = "CINDERVOX.x86_64"}, false},
      {{.game = "moltrix", .exe = "CINDERVOX.x86_64"}, false},
      {{.game = "", .exe = "CINDERVOX.x86_64"}, true},
      {{.exe = "CINDERVOX.exe"}, true},
      {{.exe = "cindervox.x86_64"}, false},
      {{}, false},
  };
  for (const auto& [manifest, expected] : cases)
    EXPECT_EQ(is_cindervox_manifest(manifest), expected) << manifest.game.value_or("-") << " " << manifest.exe;
}

class Discovery : public ::testing::Test {
 protected:
  // Gives discovery a saved state in which only the older launcher's folder may be set; without
  // it, just the default root is left to search.
  std::vector<fs::path> discover(std::optional<std::string> legacy_dir = std::nullopt) const {
    return discover_candidates(h_.env, {.legacyInstallDir = std::move(legacy_dir)});
  }
  testkit::LegacyHome h_;
};

TEST_F(Discovery, TheRootAndItsDirectSubfoldersThatHoldAnInstall) {
  const fs::path root = h_.old_root();
  h_.old_install(root, {});
  // "b" is made before "a", so the expected order cannot come from the order of creation.
  h_.old_install(root / "b", {});
  h_.old_install(root / "a", {});
  fs::create_directories(root / "plain");
  h_.old_install(root / "plain" / "deeper", {});  // only one level down is examined
  h_.old_install(h_.dir / "elsewhere", {});
  // The link leads to a complete install, yet it must not be listed: subfolders are taken only
  // when they are real folders.
  fs::create_directory_symlink(h_.dir / "elsewhere", root / "c-link");
  write_text(root / "d-file", "x");
  // An installed.json of any kind makes a candidate; validation judges it later.
  fs::create_directories(root / "e" / ".cvl");
  // The link leads nowhere, so this entry is found only if the link itself is looked at and not
  // its target.
  fs::create_symlink(h_.dir / "nothing", root / "e" / ".cvl" / "installed.json");

  // The root comes first, then its subfolders by name; "plain", "c-link" and "d-file" are left
  // out.
  EXPECT_EQ(discover(), (std::vector<fs::path>{root, root / "a", root / "b", root / "e"}));
}

TEST_F(Discovery, EachFolderOnceUnderThePathItWasFirstFoundBy) {
  const fs::path root = h_.old_root();
  h_.old_install(root / "a", {});
  // The given folder is the default root with blanks around it. It is trimmed and recognised,
  // otherwise "a" would be listed twice.
  EXPECT_EQ(discover("  " + root.string() + "\t"), (std::vector<fs::path>{root / "a"}));
  // A blank setting counts as none.
  EXPECT_EQ(discover(" \t "), (std::vector<fs::path>{root / "a"}));

  // The older launcher's folder reached through a link in its path is the same install.
  fs::create_directory_symlink(h_.home / "Games", h_.dir / "games-link");
  h_.old_install(h_.dir / "other" / "x", {});
  // The result keeps the default root's spelling, because that root is searched before the saved
  // folder.
  EXPECT_EQ(discover((h_.dir / "games-link" / "CINDERVOX").string()), (std::vector<fs::path>{root / "a"}));

  // A root that is itself a link is no real folder and is skipped.
  fs::create_directory_symlink(h_.dir / "other", h_.dir / "other-link");
  EXPECT_EQ(discover((h_.dir / "other-link").string()), (std::vector<fs::path>{root / "a"}));
  // The same folder under its real path does give "x", which shows that the link alone caused the
  // skip above.
  EXPECT_EQ(discover((h_.dir / "other").string()), (std::vector<fs::path>{root / "a", h_.dir / "other" / "x"}));

  // A root that is gone is no error, just an empty result.
  fs::remove_all(root);
  EXPECT_TRUE(discover().empty());
  CleanupEnv homeless = h_.env;
  homeless.home.reset();
  // Without a home there is no default root, and with no saved folder nothing remains to search.
  EXPECT_TRUE(discover_candidates(homeless, {}).empty());
}

class Validation : public ::testing::Test {
 protected:
  std::string validate(const fs::path& candidate) const { return outcome(validate_candidate(h_.env, candidate)); }
  // Writes the manifest alone, with no program or data files beside it.
  void manifest(const fs::path& folder, std::string_view text) const {
    write_text(folder / ".cvl" / "installed.json", text);
  }
  testkit::LegacyHome h_;
  // Has to stay below h_: members are initialised in the order they are declared, and this one
  // reads h_.
  fs::path root_ = h_.old_root();
};

TEST_F(Validation, AProvenOldInstallGivesItsManifest) {
  h_.old_install(root_, {{"data/main.pck", "pck"}});
  const auto result = validate_candidate(h_.env, root_);
  ASSERT_TRUE(result) << result.error().render();
  // The size 3 is the length of the content "pck".
  EXPECT_EQ(result->manifest,
            (LegacyManifest{.game = "cindervox", .exe = "CINDERVOX.x86_64", .files = {{"data/main.pck", 3}}}));
  // found keeps the path as the caller spelt it, while held.path is resolved; the two differ when
  // the temporary folder itself lies behind a link.
  EXPECT_EQ(result->found, root_);
  EXPECT_EQ(result->held.path, fs::canonical(root_));
}

TEST_F(Validation, RefusalsInOrder) {
  h_.old_install(root_ / "real", {});
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  EXPECT_EQ(validate(root_ / "link"), "candidate is a symlink or reparse point");
  EXPECT_EQ(validate(root_ / "missing"), "candidate is not a real directory");
  write_text(root_ / "file", "x");
  EXPECT_EQ(validate(root_ / "file"), "candidate is not a real directory");
  EXPECT_EQ(validate(h_.home / "Games"), "candidate is a protected directory");
  EXPECT_EQ(validate(h_.home), "candidate is equal to or ancestor of a protected path");

  // Reached through a linked parent, the install is judged again where it really lies.
  h_.old_install(h_.env.install_dir / "CINDERVOX", {});
  fs::create_directory_symlink(h_.env.install_dir, h_.dir / "via");
  // The spelt path passes. The resolved one goes through the rules again from the start, hence the
  // message of the plain component rule.
  EXPECT_EQ(validate(h_.dir / "via" / "CINDERVOX"), "candidate touches protected MOLTRIX/ZORVAN path");

  fs::create_directories(h_.dir / "cvl-elsewhere");
  fs::create_directories(root_ / "linked-cvl");
  fs::create_directory_symlink(h_.dir / "cvl-elsewhere", root_ / "linked-cvl" / ".cvl");
  // A linked .cvl is refused with the same text as a missing one, since its content would lie
  // outside the candidate.
  EXPECT_EQ(validate(root_ / "linked-cvl"), "missing or unsafe .cvl directory");
  fs::create_directories(root_ / "no-cvl");
  EXPECT_EQ(validate(root_ / "no-cvl"), "missing or unsafe .cvl directory");

  fs::create_directories(root_ / "no-manifest" / ".cvl");
  // Only the start is compared, because the text after the colon is left open.
  EXPECT_EQ(validate(root_ / "no-manifest").rfind("missing .cvl/installed.json: ", 0), 0u);
  fs::create_directories(root_ / "dangling" / ".cvl");
  fs::create_symlink(h_.dir / "nothing", root_ / "dangling" / ".cvl" / "installed.json");
  // The entry exists even though its target does not, so it is not reported as missing.
  EXPECT_EQ(validate(root_ / "dangling"), ".cvl/installed.json is not a regular file");
  write_text(h_.dir / "m.json", testkit::LegacyHome::manifest_json({}, "CINDERVOX.x86_64"));
  fs::create_directories(root_ / "linked-manifest" / ".cvl");
  fs::create_symlink(h_.dir / "m.json", root_ / "linked-manifest" / ".cvl" / "installed.json");
  // What the link points at is a good manifest; being a link is enough to refuse it.
  EXPECT_EQ(validate(root_ / "linked-manifest"), ".cvl/installed.json is not a regular file");

  // The game's identity is judged before the exe path, and the exe before the files. Of two unsafe
  // files the first is named, so "/y" never shows up. The last row passes although neither the exe
  // nor data/a.pck exists on disk.
  const std::pair<std::string, std::string> manifests[] = {
      {"{}", "manifest is not CINDERVOX"},
      {R"({"game":"CINDERVOX","exe":"CINDERVOX.x86_64"})", "manifest is not CINDERVOX"},
      {R"({"game":"cindervox","exe":"../CINDERVOX.x86_64"})", "unsafe exe path in legacy manifest"},
      {R"({"game":"cindervox","files":[{"path":"ok"},{"path":"data/../x"},{"path":"/y"}]})",
       "unsafe file path in legacy manifest: data/../x"},
      {R"({"game":"cindervox","files":[{"size":1}]})", "parse legacy .cvl/installed.json: missing field `path`"},
      {R"({"exe":"CINDERVOX.exe","files":[["data/a.pck"]]})", "ok"},
  };
  for (const auto& [text, expected] : manifests) {
    // The same folder is rewritten in each round, so only the manifest differs between the rows.
    manifest(root_ / "m", text);
    EXPECT_EQ(validate(root_ / "m"), expected) << text;
  }
}

// The current install's links are looked for folder by folder, down to a depth beyond any game's; what lies deeper
// is not looked through, so nothing is proven free of links.
TEST_F(Validation, AnInstallTooDeepToLookThroughForLinksKeepsTheCandidate) {
  h_.old_install(root_, {{"a.pck", "1"}});
  fs::path deepest = h_.env.install_dir / "stable";
  // Puts 64 folders below "stable", the deepest tree that is still looked through; the one added
  // later is the 65th and turns the answer into a refusal.
  for (int depth = 0; depth < 64; ++depth) deepest /= "d";
  fs::create_directories(deepest);
  EXPECT_EQ(validate(root_), "ok");
  fs::create_directory(deepest / "d");
  EXPECT_EQ(validate(root_), "the current install is too deep to look through for links");
}

TEST_F(Validation, TheManifestIsReadUpToSixtyFourMebibytes) {
  // Not JSON from its first byte, so a file that was read fails quickly in the parse; sparse, so quick to make.
  const fs::path file = root_ / ".cvl" / "installed.json";
  write_text(file, "x");
  fs::resize_file(file, 64ull << 20);
  // The parse error proves that a file of exactly 67108864 bytes was still read.
  EXPECT_EQ(validate(root_).rfind("parse legacy .cvl/installed.json: ", 0), 0u);
  fs::resize_file(file, (64ull << 20) + 1);
  // One byte more is refused for its size, before any parsing.
  EXPECT_EQ(validate(root_), ".cvl/installed.json exceeds max size");
}

TEST(OldGameRunning, ByExeLinkOrCommandLine) {
  testkit::LegacyHome h;
  const fs::path& proc = h.env.proc_root;
  EXPECT_FALSE(is_cindervox_running_in_proc(proc, 10));
  // A process table that cannot be found counts as no game running, not as an error.
  EXPECT_FALSE(is_cindervox_running_in_proc(h.dir / "no-proc", 10));

  // Arguments in a command line are separated by NUL bytes. The length 17 is needed because a
  // string built from the bare literal would end after "/sbin/init".
  h.fake_process(1, "/usr/lib/systemd/systemd", std::string("/sbin/init\0splash", 17));
  h.fake_process(10, "/opt/old/CINDERVOX.x86_64", "");  // the launcher itself never counts
  // The program name is compared with its case, so the lower-case one does not count.
  h.fake_process(11, "/opt/old/cindervox.x86_64", "");
  // With neither an exe link nor a command line there is nothing to match.
  h.fake_process(12, std::nullopt, "");
  // "self" is not a number and 99999999999 does not fit in 32 bits, so neither is taken for a
  // process, although both link to the old program.
  fs::create_directories(proc / "self");
  fs::create_symlink("/opt/old/CINDERVOX.x86_64", proc / "self" / "exe");
  fs::create_directories(proc / "99999999999");
  fs::create_symlink("/opt/old/CINDERVOX.x86_64", proc / "99999999999" / "exe");
  EXPECT_FALSE(is_cindervox_running_in_proc(proc, 10));

  // Either source is enough. The " (deleted)" mark is stripped even when repeated, a backslash
  // separates folders as "/" does, and the last row matches by its first argument although the exe
  // link names another program.
  const std::pair<std::optional<std::string>, std::string> running[] = {
      {" /opt/old/CINDERVOX.x86_64 (deleted) (deleted)", ""},
      {std::nullopt, std::string("./CINDERVOX.x86_64\0--windowed", 29)},
      {std::nullopt, "C:\\Games\\CINDERVOX.x86_64"},
      {"/usr/bin/loader", std::string("CINDERVOX.x86_64\0", 17)},
  };
  for (const auto& [exe, cmdline] : running) {
    h.fake_process(20, exe, cmdline);
    EXPECT_TRUE(is_cindervox_running_in_proc(proc, 10)) << exe.value_or("-") << " " << cmdline;
    // Without this, a leftover process 20 could make the next row pass.
    fs::remove_all(proc / "20");
  }
}

TEST(OldGameRunning, ARealProcessOfTheOldProgram) {
  const auto own = static_cast<std::uint32_t>(::getpid());
  // Shows that nothing matches beforehand; an old game really running on this machine would fail
  // the test here.
  EXPECT_FALSE(is_cindervox_running_in_proc("/proc", own));

  testkit::TempDir d;
  const fs::path program = d / "CINDERVOX.x86_64";
  // A copy of sleep under the game's name makes the kernel itself report that name in the exe
  // link.
  fs::copy_file("/bin/sleep", program);
  fs::permissions(program, fs::perms::owner_all);
  // posix_spawn takes pointers to writable characters, so the arguments live in named strings that
  // outlast the call.
  std::string arg0 = program.string(), arg1 = "30";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  EXPECT_TRUE(is_cindervox_running_in_proc("/proc", own));
  fs::remove(program);  // the process table now shows the program as deleted
  EXPECT_TRUE(is_cindervox_running_in_proc("/proc", own));
  // Passing the child's pid as the launcher's own leaves it out, so the exclusion goes by number
  // and not by name.
  EXPECT_FALSE(is_cindervox_running_in_proc("/proc", static_cast<std::uint32_t>(pid)));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Once the child is killed and reaped its entry is gone from the process table, so the match
  // ends with it.
  EXPECT_FALSE(is_cindervox_running_in_proc("/proc", own));
}

}  // namespace
}  // namespace cv::legacy_cleanup
