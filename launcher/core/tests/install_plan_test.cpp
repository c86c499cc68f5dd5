#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "digest.hpp"
#include "fs.hpp"
#include "install/folder.hpp"
#include "install/held.hpp"
#include "install/plan.hpp"
#include "install_fixture.hpp"
#include "testkit.hpp"

namespace cv {
namespace {

using testkit::make_build;
using testkit::place_file;
using testkit::TempDir;

// The chunk hashes of raw pieces, as the fixture cuts them.
std::vector<Sha256Digest> hashes(const std::vector<std::string>& pieces) {
  std::vector<Sha256Digest> out;
  for (const auto& p : pieces) out.push_back(Sha256Digest::of(p));
  return out;
}

std::vector<Sha256Digest> hashes(const std::vector<Chunk>& chunks) {
  std::vector<Sha256Digest> out;
  for (const auto& c : chunks) out.push_back(c.h);
  return out;
}

struct Folder {
  TempDir dir;
  install::InstallFolder folder{dir / "game"};

  Folder() { std::filesystem::create_directories(install::state_dir(folder.root)); }
  void place_all(const Manifest& m, const std::vector<testkit::BuildFile>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) place_file(folder, m.files[i], files[i].content);
  }
  void stage_chunk(std::string_view piece, std::string_view content = "") {
    std::filesystem::create_directories(install::staging_chunks_dir(folder.root));
    testkit::write_text(folder.staging_chunk(Sha256Digest::of(piece)), content);
  }
  void stage_partial(const FileEntry& f, std::string_view content) {
    std::filesystem::create_directories(install::staging_files_dir(folder.root));
    testkit::write_text(install::staging_file(folder, f), content);
  }
};

const std::vector<testkit::BuildFile> kV1 = {{"a", "AAAABBBB"}, {"dir/b", "CCCCDDDD1234"}, {"c", "EEEE"}};

struct Scenario {
  const char* name;
  std::function<Manifest(Folder&)> setup;  // prepares the folder, gives the manifest to plan
  std::string kind;
  std::vector<std::size_t> file_indices;
  std::vector<std::string> downloads;  // raw pieces
};

TEST(Plan, ScenarioTable) {
  const Manifest v1 = make_build(kV1);
  const Scenario scenarios[] = {
      {"fresh install",
       [&](Folder&) { return v1; },
       "install",
       {0, 1, 2},
       {"AAAA", "BBBB", "CCCC", "DDDD", "1234", "EEEE"}},
      {"nothing to do",
       [&](Folder& f) {
         f.place_all(v1, kV1);
         testkit::save_installed(f.folder, v1);
         return v1;
       },
       "none",
       {},
       {}},
      {"update with only stale files",
       [&](Folder& f) {
         auto files = kV1;
         files.push_back({"old", "OLD!"});
         const Manifest previous = make_build(files);
         f.place_all(previous, files);
         testkit::save_installed(f.folder, previous);
         return v1;
       },
       "update",
       {},
       {}},
      {"version-only change",
       [&](Folder& f) {
         f.place_all(v1, kV1);
         testkit::save_installed(f.folder, v1);
         return make_build(kV1, "1.1");
       },
       "update",
       {},
       {}},
      {"interrupted first install: placed file, partial file and staged chunk reused",
       [&](Folder& f) {
         place_file(f.folder, v1.files[2], "EEEE");  // journaled, never saved into index.json
         f.stage_partial(v1.files[1], "CCCCDD");     // one whole leading chunk
         f.stage_chunk("BBBB");                      // present, content unchecked here
         return v1;
       },
       "update",
       {0, 1},
       {"AAAA", "DDDD", "1234"}},
      {"chunk reused from an installed file",
       [&](Folder& f) {
         f.place_all(v1, kV1);
         testkit::save_installed(f.folder, v1);
         return make_build({{"a", "AAAABBBB"}, {"dir/b", "CCCCXXXXAAAA"}, {"c", "EEEE"}}, "2.0");
       },
       "update",
       {1},
       {"XXXX"}},
      {"repeated chunk counted once",
       [&](Folder&) {
         return make_build({{"x", "ZZZZZZZZQQ"}, {"y", "QQQQZZZZ"}});
       },
       "install",
       {0, 1},
       {"ZZZZ", "QQ", "QQQQ"}},
      {"no files, nothing installed", [&](Folder&) { return make_build({}); }, "install", {}, {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    Folder f;
    const Manifest m = s.setup(f);
    const InstallPlan plan = f.folder.plan(m);
    EXPECT_EQ(plan.kind, s.kind);
    EXPECT_EQ(plan.recorded, s.kind == "none");  // only there is installed.json this very manifest
    EXPECT_EQ(plan.file_indices, s.file_indices);
    EXPECT_EQ(hashes(plan.downloads), hashes(s.downloads));
    std::uint64_t raw = 0;
    for (const auto& piece : s.downloads) raw += piece.size();
    EXPECT_EQ(plan.files, s.file_indices.size());
    EXPECT_EQ(plan.total_files, m.files.size());
    EXPECT_EQ(plan.raw_bytes, raw);
    EXPECT_EQ(plan.bytes, raw + s.downloads.size());  // the fixture stores every chunk one byte larger
  }
}

TEST(Plan, InterruptedFirstInstallDownloadsNothingTwice) {
  // The plan of a run that stopped after placing one file, staging one chunk and writing half a file: a second
  // plan of the same state asks for exactly the same chunks, and none that is already on disk.
  Folder f;
  const Manifest v1 = make_build(kV1);
  const InstallPlan first = f.folder.plan(v1);
  place_file(f.folder, v1.files[0], "AAAABBBB");
  f.stage_chunk("EEEE", "EEEE");
  f.stage_partial(v1.files[1], "CCCCDDDD12");
  const InstallPlan second = f.folder.plan(v1);
  EXPECT_EQ(first.downloads.size(), 6u);
  EXPECT_EQ(second.kind, "update");
  EXPECT_EQ(hashes(second.downloads), hashes({"1234"}));
  EXPECT_EQ(f.folder.plan(v1).downloads, second.downloads);
}

// What earlier fetches kept of the chunks to download counts as downloaded: a regular held file of at most the
// chunk's stored size, of a chunk the plan downloads.
TEST(Plan, CountsTheStoredBytesHeldOfTheChunksItDownloads) {
  Folder f;
  const Manifest v1 = make_build(kV1);  // every chunk stored in 5 bytes
  f.stage_chunk("EEEE", "EEEE");
  const auto held = [&](std::string_view piece) {
    return install::held_file(install::staging_chunks_dir(f.folder.root), Sha256Digest::of(piece));
  };
  testkit::write_text(held("AAAA"), "123");
  testkit::write_text(held("BBBB"), "12345");
  testkit::write_text(held("CCCC"), "123456");  // longer than the chunk
  testkit::write_text(held("EEEE"), "12");      // of a staged chunk
  std::filesystem::create_symlink(held("AAAA"), held("DDDD"));
  EXPECT_EQ(f.folder.plan(v1).held, 8u);
}

// Files that earlier runs placed (the index says so) and that no installed build names are stale where the build
// drops them, in path order after the installed build's own, but only while each is still the file placed.
TEST(Plan, FilesEarlierRunsPlacedThatTheBuildDropsAreStaleWhileAsPlaced) {
  Folder f;
  const std::vector<testkit::BuildFile> placed = {{"a", "AAAA"},    {"old.pck", "OOOO"}, {"levels", "LLLL"},
                                                  {"gone", "GGGG"}, {"longer", "SSSS"},  {"touched", "TTTT"},
                                                  {"dir/x", "XXXX"}};
  const Manifest first = make_build(placed);
  f.place_all(first, placed);
  const auto at = [&](const char* path) { return f.folder.root / path; };
  std::filesystem::remove(at("gone"));
  testkit::write_text(at("longer"), "the player's");
  testkit::write_text(at("touched"), "TTTX");
  std::filesystem::last_write_time(at("touched"),
                                   std::filesystem::last_write_time(at("touched")) + std::chrono::seconds(1));
  const Manifest next = make_build({{"a", "AAAA"}, {"levels/1", "1111"}});
  const InstallPlan plan = f.folder.plan(next);
  EXPECT_EQ(plan.kind, "update");
  EXPECT_EQ(plan.stale, (std::vector<std::string>{"dir/x", "levels", "old.pck"}));

  testkit::save_installed(f.folder, make_build({{"a", "AAAA"}, {"was", "WWWW"}, {"dir/x", "XXXX"}}));
  EXPECT_EQ(f.folder.plan(next).stale, (std::vector<std::string>{"was", "dir/x", "levels", "old.pck"}));
}

TEST(LocalChunkSources, PreferenceOrderAndPartialPrefixes) {
  Folder f;
  const auto root = f.folder.root;
  const Manifest installed = make_build({{"old", "PPPPAAAA"}});
  place_file(f.folder, installed.files[0], "PPPPAAAA");
  testkit::save_installed(f.folder, installed);
  // Only chunks that a file to assemble uses get a source: QQQQ is in no such file.
  const Manifest m = make_build({{"new", "AAAAPPPPNNNNQQQQ"}, {"part", "NNNNMMMMKKKKLL"}, {"fresh", "PPPPAAAA"}});
  place_file(f.folder, m.files[0], "AAAAPPPPNNNNQQQQ");
  f.stage_partial(m.files[1], "NNNNMMMMKK");  // two whole chunks and a piece of the third

  const ChunkSources sources = f.folder.plan(m).sources;
  const auto part = install::staging_file(f.folder, m.files[1]);
  const ChunkSources expected = {
      {Sha256Digest::of("PPPP"), {root / "old", 0, 4}},  // the installed build first
      {Sha256Digest::of("AAAA"), {root / "old", 4, 4}},  // even though the new file has it at offset 0
      {Sha256Digest::of("NNNN"), {root / "new", 8, 4}},  // a current file before a partial one
      {Sha256Digest::of("MMMM"), {part, 4, 4}},          // a leading whole chunk of the partial file
  };
  EXPECT_EQ(sources, expected);
}

TEST(LocalChunkSources, ChangedFilesAreNoSource) {
  Folder f;
  const Manifest m = make_build({{"a", "AAAA"}});
  place_file(f.folder, m.files[0], "AAAA");
  testkit::write_beneath(f.folder.root, "a", "AAAAA");  // changed after it was recorded
  EXPECT_TRUE(f.folder.plan(m).sources.empty());
}

TEST(PartialFiles, ListsPartNamesWithTheirLengths) {
  TempDir dir;
  testkit::write_text(dir / "abc.part", "12345");
  testkit::write_text(dir / ".part", "1");
  testkit::write_text(dir / "abc.tmp", "123");
  testkit::write_text(dir / "bad\xff.part", "12");
  std::filesystem::create_symlink(dir / "abc.part", dir / "link.part");
  // Written in front and far behind: only what lies before the hole counts.
  testkit::write_text(dir / "holes.part", std::string(8192, 'x'));
  {
    const cv::Fd fd(::open((dir / "holes.part").c_str(), O_WRONLY));
    ASSERT_EQ(::pwrite(fd.get(), "y", 1, 1 << 20), 1);
  }
  auto files = install::partial_files(dir.path());
  ASSERT_TRUE(files);
  const auto link_length = std::filesystem::read_symlink(dir / "link.part").string().size();
  EXPECT_EQ(*files, (PartialFiles{{"abc", 5}, {"", 1}, {"link", link_length}, {"holes", 8192}}));
  EXPECT_FALSE(install::partial_files(dir / "missing"));
}

TEST(Staging, PathsNamedByTheHashInHex) {
  const install::InstallFolder folder{"/games/stable"};
  const std::string h(64, 'c');
  const Sha256Digest digest = Sha256Digest::from_hex(h).value();
  EXPECT_EQ(folder.staging_chunk(digest), std::filesystem::path("/games/stable/.cvl/staging/chunks") / h);

  FileEntry file;
  file.sha256 = digest;
  EXPECT_EQ(install::staging_file(folder, file),
            std::filesystem::path("/games/stable/.cvl/staging/files") / (h + ".part"));
}

TEST(StaleFiles, InstalledOrderAndDuplicates) {
  const Manifest installed = make_build({{"a", "1"}, {"gone", "2"}, {"b", "3"}, {"gone", "4"}, {"x/y", "5"}});
  const Manifest manifest = make_build({{"b", "3"}, {"a", "1"}, {"new", "6"}});
  EXPECT_EQ(install::stale_files(installed, manifest), (std::vector<std::string>{"gone", "gone", "x/y"}));
  EXPECT_TRUE(install::stale_files(manifest, manifest).empty());
}

TEST(Native, AppendsEachPiece) {
  EXPECT_EQ(install::native("/root", "a/b/c.pck"), std::filesystem::path("/root/a/b/c.pck"));
  EXPECT_EQ(install::native("/root", "game"), std::filesystem::path("/root/game"));
}

TEST(PlanToValue, SortedMembersWithoutTheLists) {
  InstallPlan plan{"update", {1, 2}, {Chunk{Sha256Digest::of("a"), 3, 2}}, 2, 5, 2, 3, {}, {"old"}};
  EXPECT_EQ(json::to_text(install::plan_to_value(plan)),
            R"({"bytes":2,"files":2,"kind":"update","rawBytes":3,"totalFiles":5})");
  // What earlier fetches kept is not to fetch any more.
  plan.held = 1;
  EXPECT_EQ(install::plan_to_value(plan)["bytes"], 1);
}

}  // namespace
}  // namespace cv
