/*
 * Checks how an install folder remembers which files are in place: index.json holds a whole
 * snapshot, index.log holds one line for each later change, and loading replays the log over the
 * snapshot. Most tests put bytes straight into the state folder, call a load, save or append, and
 * compare the parsed index or the exact text on disk. The later ones tie the index to file
 * metadata, where a stored size, time and hash must agree with the listed file and with what is on
 * disk. No test depends on another, since each makes its own temporary folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "install/beneath.hpp"
#include "install/folder.hpp"
#include "install/index.hpp"
#include "install/plan.hpp"
#include "install_fixture.hpp"
#include "testkit.hpp"
#include "text.hpp"

namespace cv {
namespace {

using testkit::TempDir;

// Two different hashes of 64 hex digits, the length of a SHA-256, so an entry that replaced
// another shows it in the hash as well as in the numbers.
const std::string kA(64, 'a');
const std::string kB(64, 'b');

// Gives one journal line without its line feed, so callers can end it with "\n" or "\r\n", or cut
// it short to make a torn one. The path goes in unescaped: a quote or backslash in it would break
// the JSON, while a raw byte such as \xff passes through, as one replay case needs.
std::string line(std::string_view path, std::uint64_t size, std::uint64_t mtime, std::string_view sha) {
  return fmt::format(R"(["{}",{{"size":{},"mtime":{},"sha256":"{}"}}])", path, size, mtime, sha);
}

// The order of the members matters: folder and state are initialised from the path of dir, so dir
// has to be declared first.
struct IndexFolder {
  TempDir dir;
  install::InstallFolder folder{dir.path()};
  std::filesystem::path state = install::state_dir(dir.path());

  // The state folder is made up front so that a test can place files in it before any save has
  // run. Tests that need it absent use a bare TempDir instead.
  IndexFolder() { std::filesystem::create_directories(state); }
  void write(std::string_view name, std::string_view text) { testkit::write_text(state / name, text); }
  bool has(std::string_view name) const { return std::filesystem::exists(state / name); }
};

// An optional without a value means the file is not created at all, which is a different case from
// an empty string, where a file of zero bytes exists.
struct ReplayCase {
  const char* name;
  std::optional<std::string> index_json;
  std::optional<std::string> journal;
  InstallIndex expected;
};

// The two files fail differently. One bad entry in index.json discards that whole file, though the
// journal is still replayed; a bad journal line loses only itself. Unknown keys in an entry are no
// error, and a path named twice keeps the later value, but a key repeated inside one entry is an
// error.
TEST(LoadIndex, JournalReplayTable) {
  // The entry object alone, without a path, so rows that wrap it correctly expect {1, 2, kA}.
  const std::string obj = R"({"size":1,"mtime":2,"sha256":")" + kA + R"("})";
  // Torn lines are made by cutting at a byte count: the first 20 bytes of the line for "b" end
  // inside the key "mtime", and the first 30 of the line for "a" end inside "sha256". A last line
  // counts if it parses, even without a line feed.
  const ReplayCase cases[] = {
      {"nothing at all", std::nullopt, std::nullopt, {}},
      {"repeated path: the later line wins",
       std::nullopt,
       line("a", 1, 2, kA) + "\n" + line("a", 3, 4, kB) + "\n",
       {{"a", {3, 4, kB}}}},
      {"CRLF line ends",
       std::nullopt,
       line("a", 1, 2, kA) + "\r\n" + line("b", 3, 4, kB) + "\r\n",
       {{"a", {1, 2, kA}}, {"b", {3, 4, kB}}}},
      {"complete last line without a line feed",
       std::nullopt,
       line("a", 1, 2, kA) + "\n" + line("b", 3, 4, kB),
       {{"a", {1, 2, kA}}, {"b", {3, 4, kB}}}},
      {"torn tail is skipped, earlier lines kept",
       std::nullopt,
       line("a", 1, 2, kA) + "\n" + line("b", 3, 4, kB).substr(0, 20),
       {{"a", {1, 2, kA}}}},
      {"torn line in the middle is skipped alone",
       std::nullopt,
       line("a", 1, 2, kA).substr(0, 30) + "\n" + line("b", 3, 4, kB) + "\n",
       {{"b", {3, 4, kB}}}},
      {"empty lines, extra elements and wrong types are skipped",
       std::nullopt,
       "\n\n[\"x\"," + obj + ",1]\n[1," + obj + "]\n[\"y\",[1,2]]\n" + line("b", 3, 4, kB) + "\n",
       {{"b", {3, 4, kB}}}},
      {"journal lines override index.json",
       R"({"a":)" + obj + R"(,"b":)" + obj + "}",
       line("a", 5, 6, kB) + "\n",
       {{"a", {5, 6, kB}}, {"b", {1, 2, kA}}}},
      {"bad index.json with a good journal",
       R"({"a":{"size":1,"sha256":")" + kA + R"("}})",
       line("b", 3, 4, kB) + "\n",
       {{"b", {3, 4, kB}}}},
      {"a line with an invalid UTF-8 byte is skipped alone",
       R"({"a":)" + obj + "}",
       line("b", 3, 4, kB) + "\n" + line("c\xff", 3, 4, kB) + "\n" + line("d", 5, 6, kA) + "\n",
       {{"a", {1, 2, kA}}, {"b", {3, 4, kB}}, {"d", {5, 6, kA}}}},
      {"a tail torn inside a character", std::nullopt, line("a", 1, 2, kA) + "\n" + "[\"\xc3", {{"a", {1, 2, kA}}}},
      {"positional entry", R"({"a":[12,34,")" + kA + R"("]})", std::nullopt, {{"a", {12, 34, kA}}}},
      {"unknown keys are dropped",
       R"({"a":{"size":1,"x":[1],"mtime":2,"sha256":")" + kA + R"("}})",
       std::nullopt,
       {{"a", {1, 2, kA}}}},
      {"a path named twice keeps the later member",
       R"({"a":[1,1,")" + kA + R"("],"a":[2,2,")" + kB + R"("]})",
       std::nullopt,
       {{"a", {2, 2, kB}}}},
      {"duplicate key inside an entry discards the file",
       R"({"a":{"size":1,"size":1,"mtime":2,"sha256":")" + kA + R"("}})",
       std::nullopt,
       {}},
      {"positional entry too long", R"({"a":[1,2,")" + kA + R"(",4]})", std::nullopt, {}},
      {"negative size", R"({"a":{"size":-1,"mtime":2,"sha256":")" + kA + R"("}})", std::nullopt, {}},
      {"size with a fraction", R"({"a":{"size":1.0,"mtime":2,"sha256":")" + kA + R"("}})", std::nullopt, {}},
      {"not an object", "[]", std::nullopt, {}},
      {"white space after the object", "{\"a\":" + obj + "} \t\r\n", std::nullopt, {{"a", {1, 2, kA}}}},
      {"text after the object", "{\"a\":" + obj + "} x", std::nullopt, {}},
      {"empty index.json", "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFolder f;
    if (c.index_json) f.write("index.json", *c.index_json);
    if (c.journal) f.write("index.log", *c.journal);
    EXPECT_EQ(f.folder.load_index(), c.expected);
  }
}

// A folder that was never installed to is an ordinary state for a load, not a failure.
TEST(LoadIndex, MissingStateFolderGivesAnEmptyIndex) {
  TempDir dir;
  const install::InstallFolder folder{dir / "never-made"};
  EXPECT_TRUE(folder.load_index().empty());
}

// The journal has to go once the snapshot is saved: its lines win on loading, so the old line for
// "a" would otherwise bring back an entry that the saved index does not have.
TEST(SaveIndex, WritesCompactEntriesAndDropsTheJournal) {
  IndexFolder f;
  f.write("index.log", line("a", 1, 2, kA) + "\n");
  // This path needs JSON escapes for the quotes and the backslash, while é is written as plain
  // UTF-8.
  ASSERT_TRUE(f.folder.save_index({{"dir/\"q\"\\é", {7, 8, kA}}}));
  EXPECT_EQ(testkit::read_text(f.state / "index.json"),
            R"({"dir/\"q\"\\é":{"size":7,"mtime":8,"sha256":")" + kA + R"("}})");
  EXPECT_FALSE(f.has("index.log"));
  EXPECT_FALSE(f.has("index.json.tmp"));
  EXPECT_EQ(f.folder.load_index(), (InstallIndex{{"dir/\"q\"\\é", {7, 8, kA}}}));
}

TEST(SaveIndex, EmptyIndexIsTwoCharactersAndRoundTrips) {
  TempDir dir;
  const install::InstallFolder folder{dir / "game"};  // the state folder is created on the way
  ASSERT_TRUE(folder.save_index({}));
  EXPECT_EQ(testkit::read_text(install::state_dir(folder.root) / "index.json"), "{}");
  EXPECT_TRUE(folder.load_index().empty());
}

// The entry read for "x" has no place for the unknown key, so writing the index again loses it.
// None of the added paths contains "extra", so the text search can only hit that key.
TEST(SaveIndex, ManyEntriesRoundTripAndUnknownKeysAreNotWrittenBack) {
  IndexFolder f;
  f.write("index.json", R"({"x":{"size":1,"extra":true,"mtime":2,"sha256":")" + kA + R"("}})");
  InstallIndex index = f.folder.load_index();
  for (int i = 0; i < 200; ++i) index.emplace(fmt::format("f/{}", i), IndexEntry{std::uint64_t(i), 99, kB});
  ASSERT_TRUE(f.folder.save_index(index));
  EXPECT_EQ(testkit::read_text(f.state / "index.json").find("extra"), std::string::npos);
  EXPECT_EQ(f.folder.load_index(), index);
}

TEST(SaveIndex, FailedRenameKeepsTheOldStateAndTheJournal) {
  IndexFolder f;
  // A folder with something in it stands where index.json should go. Renaming a file onto a folder
  // fails even for root, which makes this work where a permission bit would not.
  std::filesystem::create_directories(f.state / "index.json" / "occupied");
  f.write("index.log", line("a", 1, 2, kA) + "\n");
  const InstallIndex before = f.folder.load_index();
  EXPECT_FALSE(f.folder.save_index({{"b", {3, 4, kB}}}));
  // The journal may be dropped only after the rename has succeeded; dropped earlier, a failed save
  // would lose the entry for "a", which is recorded nowhere else.
  EXPECT_TRUE(f.has("index.log"));
  EXPECT_EQ(f.folder.load_index(), before);
}

// A save cut short can leave half a temporary file, and the next save must replace its content
// rather than refuse or add to it.
TEST(SaveIndex, LeftoverTemporaryDoesNotStopTheSave) {
  IndexFolder f;
  f.write("index.json.tmp", "{\"half");
  ASSERT_TRUE(f.folder.save_index({{"a", {1, 2, kA}}}));
  EXPECT_EQ(f.folder.load_index(), (InstallIndex{{"a", {1, 2, kA}}}));
}

TEST(SaveListed, RewritesIndexJsonOnlyWhenThatChangesSomething) {
  // A rewrite drops the unknown key "extra", which shows whether index.json was written again.
  const std::string with_extra = R"({"a":{"size":1,"extra":true,"mtime":2,"sha256":")" + kA + R"("}})";
  // The unreadable row has no entries before or after, yet expects a rewrite, so comparing entries
  // alone cannot decide it. Likewise an empty journal changes no entry but still has to be
  // removed. A listed path without an entry, such as "c", gets none.
  const struct {
    const char* name;
    std::string index_json;
    std::optional<std::string> journal;
    std::vector<testkit::BuildFile> listed;
    InstallIndex expected;
    bool rewritten;
  } cases[] = {
      {"index.json says it all", with_extra, std::nullopt, {{"a", "x"}}, {{"a", {1, 2, kA}}}, false},
      {"a journal line is folded in",
       with_extra,
       line("b", 3, 4, kB) + "\n",
       {{"a", "x"}, {"b", "y"}},
       {{"a", {1, 2, kA}}, {"b", {3, 4, kB}}},
       true},
      {"an empty journal is dropped", with_extra, "", {{"a", "x"}}, {{"a", {1, 2, kA}}}, true},
      {"a path no longer listed is dropped", with_extra, std::nullopt, {{"c", "z"}}, {}, true},
      {"an unreadable index.json is replaced", "{", std::nullopt, {{"a", "x"}}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexFolder f;
    f.write("index.json", c.index_json);
    if (c.journal) f.write("index.log", *c.journal);
    LoadedIndex loaded = f.folder.read_index();
    ASSERT_TRUE(f.folder.save_listed(loaded, testkit::make_build(c.listed)));
    EXPECT_EQ(testkit::read_text(f.state / "index.json") != c.index_json, c.rewritten);
    EXPECT_FALSE(f.has("index.log"));
    EXPECT_EQ(f.folder.load_index(), c.expected);
  }
}

// The first append creates the journal, and each append ends its own line. A size or time of zero
// is written out like other numbers.
TEST(AppendJournal, WritesOneLineInTheIndexFormat) {
  IndexFolder f;
  ASSERT_TRUE(f.folder.append_journal("a/b", {5, 6, kA}));
  ASSERT_TRUE(f.folder.append_journal("c", {0, 0, kB}));
  EXPECT_EQ(testkit::read_text(f.state / "index.log"), line("a/b", 5, 6, kA) + "\n" + line("c", 0, 0, kB) + "\n");
}

// The append has to end the torn line with a line feed first. Glued to the tail, the new entry
// would be part of a line that does not parse, and "c" would be lost with "b".
TEST(AppendJournal, AnAppendAfterATornLineIsNotSwallowed) {
  IndexFolder f;
  f.write("index.log", line("a", 1, 2, kA) + "\n" + line("b", 3, 4, kB).substr(0, 25));
  ASSERT_TRUE(f.folder.append_journal("c", {5, 6, kA}));
  EXPECT_EQ(f.folder.load_index(), (InstallIndex{{"a", {1, 2, kA}}, {"c", {5, 6, kA}}}));
}

// One run's journal stays open: the torn line before it is ended once, and every line after it is whole.
TEST(AppendJournal, AnOpenJournalEndsATornLineOnceAndKeepsEveryLine) {
  IndexFolder f;
  f.write("index.log", line("a", 1, 2, kA) + "\n" + line("b", 3, 4, kB).substr(0, 25));
  install::Journal journal(f.folder.root);
  ASSERT_TRUE(journal.append("c", {5, 6, kA}));
  ASSERT_TRUE(journal.append("d", {7, 8, kB}));
  // Read while the journal is still open, so both lines must have reached the file when append
  // returned. The torn text stays where it was; loading skips it.
  EXPECT_EQ(testkit::read_text(f.state / "index.log"), line("a", 1, 2, kA) + "\n" + line("b", 3, 4, kB).substr(0, 25) +
                                                           "\n" + line("c", 5, 6, kA) + "\n" + line("d", 7, 8, kB) +
                                                           "\n");
  EXPECT_EQ(f.folder.load_index(), (InstallIndex{{"a", {1, 2, kA}}, {"c", {5, 6, kA}}, {"d", {7, 8, kB}}}));
}

TEST(AppendJournal, AnAppendAfterALineTornInsideACharacterIsKept) {
  IndexFolder f;
  // Three bytes leave the opening bracket, the quote and the first of the two bytes of é, so the
  // tail is invalid UTF-8 as well as unfinished JSON.
  f.write("index.log", line("a", 1, 2, kA) + "\n" + line("\xc3\xa9", 3, 4, kB).substr(0, 3));
  ASSERT_TRUE(f.folder.append_journal("\xc3\xa9", {5, 6, kA}));
  EXPECT_EQ(f.folder.load_index(), (InstallIndex{{"a", {1, 2, kA}}, {"\xc3\xa9", {5, 6, kA}}}));
}

// Following the link would let an append change a file outside the state folder, so it must fail
// and leave the target as it was.
TEST(AppendJournal, NeverWritesThroughALink) {
  IndexFolder f;
  const auto victim = f.dir / "victim";
  testkit::write_text(victim, "keep");
  std::filesystem::create_symlink(victim, f.state / "index.log");
  EXPECT_FALSE(f.folder.append_journal("a", {1, 2, kA}));
  EXPECT_EQ(testkit::read_text(victim), "keep");
}

TEST(MtimeNs, NanosecondsSinceTheEpoch) {
  struct stat st {};
  st.st_mtim = {1'700'000'000, 123'456'789};
  EXPECT_EQ(install::mtime_ns(st), 1'700'000'000'123'456'789u);
  // Half a second before the epoch. Times that do not fit, here a negative second and below a
  // nanosecond part above 999,999,999, give 0 instead of an error.
  st.st_mtim = {-1, 500'000'000};
  EXPECT_EQ(install::mtime_ns(st), 0u);
  st.st_mtim = {1, 1'000'000'000};
  EXPECT_EQ(install::mtime_ns(st), 0u);
  st.st_mtim = {std::numeric_limits<time_t>::max(), 0};  // wraps rather than failing
  // The cast comes before the multiplication so that the expected value wraps as unsigned
  // arithmetic; in time_t the overflow would be undefined.
  EXPECT_EQ(install::mtime_ns(st), std::uint64_t(std::numeric_limits<time_t>::max()) * 1'000'000'000u);
}

// The hash text must be valid hex for a SHA-256, since the parsed result is taken without a check.
// Fields other than these three keep their defaults.
FileEntry file_entry(std::string path, std::uint64_t size, std::string sha) {
  FileEntry f;
  f.path = std::move(path);
  f.size = size;
  f.sha256 = Sha256Digest::from_hex(sha).value();
  return f;
}

// Sets access and modification time alike, and for a link the times of the link itself. A failed
// ASSERT here ends only this helper, and the calling test runs on.
void set_mtime(const std::filesystem::path& path, time_t sec, long nsec) {
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// One look through a fresh Folders of `root`.
bool is_current(const std::filesystem::path& root, const FileEntry& file, const InstallIndex& index) {
  // Being new for each call, it cannot carry over what an earlier look found; the link test swaps
  // the folder "data" between two calls.
  install::Folders folders(root);
  return install::is_index_current(folders, file, index);
}

// The content "12345" does not hash to kA, yet the matching row is current: the listed hash is
// compared with the index, not with the bytes on disk. That comparison is of exact text, so the
// same digits in capitals do not match.
TEST(IsIndexCurrent, DecidesFromIndexAndMetadataAlone) {
  const FileEntry file = file_entry("bin/game", 5, kA);
  const FileEntry empty = file_entry("empty", 0, kB);
  // The same moment as 1,700,000,000 seconds and 7 nanoseconds, which the files below are given.
  // The 7 makes sure that the part below a second counts.
  const std::uint64_t t = 1'700'000'000'000'000'007u;
  struct Case {
    const char* name;
    std::string content;
    InstallIndex index;
    bool current;
  } cases[] = {
      {"matching entry", "12345", {{"bin/game", {5, t, kA}}}, true},
      {"mtime one nanosecond off", "12345", {{"bin/game", {5, t + 1, kA}}}, false},
      {"length on disk differs", "123456", {{"bin/game", {5, t, kA}}}, false},
      {"entry size differs", "12345", {{"bin/game", {6, t, kA}}}, false},
      {"hash differs in case", "12345", {{"bin/game", {5, t, std::string(64, 'A')}}}, false},
      {"not in the index", "12345", {{"other", {5, t, kA}}}, false},
      {"empty index", "12345", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testkit::write_beneath(dir.path(), file.path, c.content);
    // Has to follow the write, which would set the time to now.
    set_mtime(dir / "bin" / "game", 1'700'000'000, 7);
    EXPECT_EQ(is_current(dir.path(), file, c.index), c.current);
  }

  TempDir dir;
  testkit::write_beneath(dir.path(), "empty", "");
  set_mtime(dir / "empty", 1'700'000'000, 7);
  EXPECT_TRUE(is_current(dir.path(), empty, {{"empty", {0, t, kB}}}));
  EXPECT_FALSE(is_current(dir.path(), file, {{"bin/game", {5, t, kA}}}));  // missing on disk
}

// A file from the day before the epoch has the time 0 in the index, so an entry with 0 matches it
// and one with 1 does not.
TEST(IsIndexCurrent, BeforeTheEpochCountsAsZero) {
  TempDir dir;
  const FileEntry file = file_entry("old", 1, kA);
  testkit::write_beneath(dir.path(), "old", "x");
  set_mtime(dir / "old", -86400, 0);
  EXPECT_TRUE(is_current(dir.path(), file, {{"old", {1, 0, kA}}}));
  EXPECT_FALSE(is_current(dir.path(), file, {{"old", {1, 1, kA}}}));
}

TEST(IsIndexCurrent, LinkedFolderIsFollowedALinkedFileIsNot) {
  TempDir dir;
  const auto root = dir / "game";
  const auto outside = dir / "outside";
  testkit::write_beneath(outside, "data/file", "12345");
  struct stat st {};
  ASSERT_EQ(::stat((outside / "data" / "file").c_str(), &st), 0);
  // Built from the real time of the outside file, so size, time and hash match in each check below
  // and only the way the path is reached can change the answer.
  const InstallIndex index{{"data/file", {5, install::mtime_ns(st), kA}}};
  const FileEntry file = file_entry("data/file", 5, kA);

  std::filesystem::create_directories(root);
  std::filesystem::create_directory_symlink(outside / "data", root / "data");  // a linked folder
  EXPECT_TRUE(is_current(root, file, index));
  std::filesystem::remove(root / "data");
  // A real folder takes the place of the link, leaving the last part of the path as the only link.
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_symlink(outside / "data" / "file", root / "data" / "file");  // a linked file
  EXPECT_FALSE(is_current(root, file, index));
  EXPECT_TRUE(is_current(outside, file, index));  // the same file reached directly
}

TEST(Installed, ReadsTheInstalledManifestOrNothing) {
  IndexFolder f;
  EXPECT_FALSE(f.folder.installed());
  const Manifest m = testkit::make_build({{"a", "hello"}});
  testkit::save_installed(f.folder, m);
  EXPECT_EQ(f.folder.installed(), m);
  const std::string text = testkit::read_text(f.state / "installed.json");
  // Half of the text is JSON that breaks off, which must read as nothing installed rather than as
  // a partial manifest.
  f.write("installed.json", text.substr(0, text.size() / 2));
  EXPECT_FALSE(f.folder.installed());
  // This text is complete and differs only in its schema number, so the refusal comes from that
  // number.
  f.write("installed.json", replace_all(text, "\"schema\":1", "\"schema\":2"));
  EXPECT_FALSE(f.folder.installed());
}

}  // namespace
}  // namespace cv
