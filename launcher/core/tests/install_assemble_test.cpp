#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "digest.hpp"
#include "install/assemble.hpp"
#include "install/control.hpp"
#include "install/held.hpp"
#include "install/plan.hpp"
#include "install_fixture.hpp"
#include "json.hpp"
#include "log.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

using testkit::TempDir;

// Chunks of 4 bytes: "aaaa" "bbbb" "cc" | "bbbb" "dddd" | "xyz" (executable).
const std::vector<testkit::BuildFile> kFiles = {{"one", "aaaabbbbcc"}, {"dir/two", "bbbbdddd"}, {"bin/run", "xyz"}};

struct Assemble {
  TempDir dir;
  Installer installer{{.root = dir / "game"}, {.control = std::make_shared<Control>()}};
  Manifest manifest = testkit::make_build(kFiles);
  Ready ready;
  std::unordered_set<Sha256Digest> planned;
  std::atomic<std::uint64_t> done_bytes{0};
  std::atomic<std::uint64_t> done_files{0};
  std::unordered_map<Sha256Digest, std::string> chunks;  // every chunk's bytes by hash
  std::vector<Sha256Digest> fetched;                     // hashes asked of the own fetch
  std::mutex fetch_mutex;                                // the own fetch runs on every assembly thread
  std::size_t threads = 1;
  std::vector<std::size_t> indices{0, 1, 2};
  std::unordered_map<Sha256Digest, InPlace> in_place;  // chunks the downloads write straight into their file
  std::function<void(const Chunk&)> before_fetch = [](const Chunk&) {};
  Chmod chmod = ::fchmod;

  Assemble() {
    manifest.files[2].exec = true;
    for (std::size_t i = 0; i < kFiles.size(); ++i)
      for (std::size_t at = 0; at < kFiles[i].content.size(); at += 4)
        chunks[manifest.files[i].chunks[at / 4].h] = kFiles[i].content.substr(at, 4);
    std::filesystem::create_directories(staging_chunks_dir(installer.root));
    log::init(dir / "launcher.log");
  }

  Sha256Digest h(std::string_view raw) const { return Sha256Digest::of(raw); }
  std::filesystem::path path(std::string_view rel) const { return native(installer.root, rel); }
  std::filesystem::path staged(std::string_view raw) const { return installer.staging_chunk(h(raw)); }
  std::filesystem::path part(std::size_t file) const { return staging_file(installer, manifest.files[file]); }

  Result<ApplyStats> run() {
    ApplyShared shared{ready,
                       planned,
                       done_bytes,
                       done_files,
                       [this](const Chunk& c) -> Result<Bytes> {
                         before_fetch(c);
                         std::lock_guard lock(fetch_mutex);
                         fetched.push_back(c.h);
                         return Bytes(chunks.at(c.h));
                       },
                       in_place,
                       threads,
                       chmod};
    InstallPlan plan = installer.plan(manifest);
    plan.file_indices = indices;
    return apply_files(installer, manifest, plan, shared);
  }
  std::string log() const { return testkit::read_text(dir / "launcher.log"); }
};

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(ApplyFiles, TakesEachChunkFromTheFirstSourceThatHasIt) {
  Assemble a;
  // "aaaa" in memory, its held file kept until its file is placed, "bbbb" staged on disk, "cc" a download that
  // arrives later, "xyz" from nobody (the own fetch); "dir/two" is current and not assembled.
  ASSERT_TRUE(a.ready.put_mem(a.h("aaaa"), std::make_shared<const Bytes>("aaaa")));
  const auto held = held_file(staging_chunks_dir(a.installer.root), a.h("aaaa"));
  testkit::write_beneath(held.parent_path(), held.filename().string(), "held aaaa");
  testkit::write_text(a.staged("bbbb"), "bbbb");
  a.ready.add(a.h("bbbb"));
  a.planned = {a.h("cc")};
  testkit::place_file(a.installer, a.manifest.files[1], "bbbbdddd");
  testkit::write_beneath(a.installer.root, "bin/run", "old");
  ::chmod(a.path("bin/run").c_str(), 0600);
  a.indices = {0, 2};
  // A leftover of an earlier plan goes; the folder of a file being built stays.
  testkit::write_beneath(staging_files_dir(a.installer.root), "stale.part", "x");

  std::jthread arrival([&] { a.ready.put_mem(a.h("cc"), std::make_shared<const Bytes>("cc")); });
  auto stats = a.run();
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(stats->files_written, 2u);
  EXPECT_EQ(stats->chunks_reused, 0u);
  EXPECT_EQ(a.fetched, std::vector<Sha256Digest>{a.h("xyz")});
  EXPECT_EQ(testkit::read_text(a.path("one")), "aaaabbbbcc");
  EXPECT_EQ(testkit::read_text(a.path("bin/run")), "xyz");
  EXPECT_EQ(mode_of(a.path("one")), 0644u);
  EXPECT_EQ(mode_of(a.path("bin/run")), 0755u);
  EXPECT_EQ(a.done_bytes.load(), 13u);
  EXPECT_EQ(a.done_files.load(), 2u);
  EXPECT_FALSE(std::filesystem::exists(staging_files_dir(a.installer.root) / "stale.part"));
  // Last uses: the in-memory copies left the store, and the held and staged chunk files are gone.
  EXPECT_EQ(a.ready.get_mem(a.h("aaaa")), nullptr);
  EXPECT_FALSE(std::filesystem::exists(held));
  EXPECT_FALSE(std::filesystem::exists(a.staged("bbbb")));

  const InstallIndex index = a.installer.load_index();
  ASSERT_TRUE(index.contains("one"));
  EXPECT_EQ(index.at("bin/run").sha256, a.manifest.files[2].sha256.hex());
  EXPECT_EQ(files_to_fetch(a.installer.root, a.manifest, index), std::vector<std::size_t>{});
}

TEST(ApplyFiles, ReusesChunksOfFilesOnDiskAndOfFilesPlacedEarlier) {
  Assemble a;
  testkit::place_file(a.installer, a.manifest.files[0], "aaaabbbbcc");
  a.indices = {1, 2};
  a.manifest.files.push_back(a.manifest.files[1]);
  a.manifest.files.back().path = "copy";
  a.indices.push_back(3);
  a.chunks.erase(a.h("bbbb"));

  auto stats = a.run();
  ASSERT_TRUE(stats) << stats.error().render();
  // "bbbb" from "one" twice, "dddd" from the placed "dir/two".
  EXPECT_EQ(stats->chunks_reused, 3u);
  EXPECT_EQ(a.fetched, (std::vector<Sha256Digest>{a.h("dddd"), a.h("xyz")}));
  EXPECT_EQ(testkit::read_text(a.path("copy")), "bbbbdddd");
}

TEST(ApplyFiles, ResumesAtTheVerifiedLeadingChunks) {
  struct Case {
    const char* name;
    std::string part;
    std::uint64_t resumed;  // bytes kept
    std::size_t fetches;
  };
  const Case cases[] = {
      {"two chunks and a short third", "aaaabbbbc", 8, 1},
      {"longer than the file", "aaaabbbbccEXTRA", 10, 0},
      {"first chunk differs", "aaaXbbbbcc", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Assemble a;
    a.indices = {0};
    std::filesystem::create_directories(staging_files_dir(a.installer.root));
    testkit::write_text(a.part(0), c.part);
    auto stats = a.run();
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(a.fetched.size(), c.fetches);
    EXPECT_EQ(testkit::read_text(a.path("one")), "aaaabbbbcc");
    EXPECT_EQ(a.log().find(fmt::format("launcher: resume one at {} of 10 bytes", c.resumed)) != std::string::npos,
              c.resumed > 0);
    EXPECT_EQ(a.done_bytes.load(), 10u);
  }
}

TEST(ApplyFiles, ChunkUsedByTwoFilesStaysUntilTheSecondIsPlaced) {
  Assemble a;
  testkit::write_text(a.staged("bbbb"), "bbbb");
  a.ready.add(a.h("bbbb"));
  ASSERT_TRUE(a.ready.put_mem(a.h("aaaa"), std::make_shared<const Bytes>("aaaa")));
  a.manifest.files[1].chunks.insert(a.manifest.files[1].chunks.begin(), a.manifest.files[0].chunks[0]);
  a.manifest.files[1].sha256 = Sha256Digest::of("aaaabbbbdddd");
  a.manifest.files[1].size = 12;
  // "dddd" is fetched after the second file has written its "aaaa" and "bbbb".
  bool staged_then = false, in_memory_then = true;
  a.before_fetch = [&](const Chunk& c) {
    if (c.h != a.h("dddd")) return;
    staged_then = std::filesystem::exists(a.staged("bbbb"));
    in_memory_then = a.ready.get_mem(a.h("aaaa")) != nullptr;
  };
  ASSERT_TRUE(a.run());
  EXPECT_TRUE(staged_then);
  EXPECT_FALSE(in_memory_then);
  EXPECT_FALSE(std::filesystem::exists(a.staged("bbbb")));
  EXPECT_EQ(testkit::read_text(a.path("dir/two")), "aaaabbbbdddd");
}

TEST(ApplyFiles, StagedChunkWithWrongContentIsPassedOver) {
  Assemble a;
  testkit::write_text(a.staged("aaaa"), "aaXa");
  a.indices = {0};
  ASSERT_TRUE(a.run());
  EXPECT_EQ(a.fetched.front(), a.h("aaaa"));
}

TEST(ApplyFiles, Failures) {
  {
    SCOPED_TRACE("assembled file differs from the manifest");
    Assemble a;
    a.indices = {0};
    a.chunks[a.h("cc")] = "cX";
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().render(), "hash-mismatch");
    EXPECT_EQ(stats.error().code(), "hash-mismatch");
    EXPECT_FALSE(std::filesystem::exists(a.part(0)));
    EXPECT_TRUE(a.installer.load_index().empty());
  }
  {
    SCOPED_TRACE("a planned chunk whose download failed");
    Assemble a;
    a.planned = {a.h("aaaa")};
    a.ready.end(true);
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().render(), "chunk of one: download failed");
  }
  {
    SCOPED_TRACE("target held by a folder of somebody else's");
    Assemble a;
    a.indices = {2};
    std::filesystem::create_directories(a.path("bin/run") / "keep");
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().render().starts_with("file-locked: " + a.path("bin/run").string() + ": "))
        << stats.error().render();
  }
  {
    SCOPED_TRACE("partly assembled copy taken away, the file already placed by somebody else");
    Assemble a;
    a.indices = {0};
    testkit::write_beneath(a.installer.root, "one", "aaaabbbbcc");
    a.before_fetch = [&](const Chunk& c) {
      if (c.h == a.h("cc")) std::filesystem::remove(a.part(0));
    };
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_TRUE(stats.error().render().ends_with("No such file or directory (os error 2)")) << stats.error().render();
    EXPECT_EQ(testkit::read_text(a.path("one")), "aaaabbbbcc");
  }
  {
    SCOPED_TRACE("cancelled while paused");
    Assemble a;
    a.installer.control->pause();
    std::jthread cancel([&] { a.installer.control->cancel(); });
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().code(), "cancelled");
  }
}

int chmod_refused(int, mode_t) { return errno = EPERM, -1; }

// Where the file system refuses chmod, a file keeps the mode it was made with (0644 here): the data files serve
// so, the program does not, and the error names it and says why.
TEST(ApplyFiles, WhereChmodIsRefusedTheModeAFileHasMustServeIt) {
  const mode_t umask_was = ::umask(022);
  {
    SCOPED_TRACE("data files only");
    Assemble a;
    a.indices = {0, 1};
    a.chmod = chmod_refused;
    auto stats = a.run();
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(mode_of(a.path("one")) & 07777, 0644u);
    EXPECT_EQ(testkit::read_text(a.path("dir/two")), "bbbbdddd");
  }
  {
    SCOPED_TRACE("a program");
    Assemble a;
    a.indices = {2};
    a.chmod = chmod_refused;
    auto stats = a.run();
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().render(),
              a.path("bin/run").string() +
                  ": the file system keeps no Unix file modes (chmod: Operation not permitted (os error 1)), and "
                  "the mode it shows (0644) does not let the owner run the file");
    EXPECT_FALSE(std::filesystem::exists(a.path("bin/run")));
  }
  ::umask(umask_was);
}

TEST(ApplyFiles, CancelKeepsEveryChunkWrittenForTheNextResume) {
  Assemble a;
  a.indices = {0};
  a.planned = {a.h("cc")};
  a.before_fetch = [&](const Chunk& c) {
    if (c.h == a.h("bbbb")) a.installer.control->cancel();
  };
  auto stats = a.run();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().render(), "chunk of one: cancelled");
  EXPECT_EQ(testkit::read_text(a.part(0)), "aaaabbbb");
}

TEST(ApplyFiles, PathsThatTurnBetweenFileAndFolder) {
  // The installed build has "dir" as a file and "bin/run/old" beneath a folder "bin/run"; the new build has
  // "dir/two" and the file "bin/run".
  Assemble a;
  const Manifest old_build = testkit::make_build({{"dir", "old file"}, {"bin/run/old", "old nested"}, {"one", "x"}});
  for (std::size_t i = 0; i < 2; ++i)
    testkit::place_file(a.installer, old_build.files[i], i ? "old nested" : "old file");
  testkit::save_installed(a.installer, old_build);
  a.indices = {1, 2};
  auto stats = a.run();
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(stats->files_deleted, 2u);
  EXPECT_EQ(testkit::read_text(a.path("dir/two")), "bbbbdddd");
  EXPECT_EQ(testkit::read_text(a.path("bin/run")), "xyz");
}

TEST(ApplyFiles, ThreadsFillingAFolderThatWasAFileEachPlaceTheirFile) {
  // The installed build has the file "a", the new one a folder "a" with one file per thread. The threads meet
  // before placing, so that several find the file "a" in their way at about the same time; one round of that
  // catches a thread that gives up on the folder about half of the time, so there are ten.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Assemble a;
    const Manifest old_build = testkit::make_build({{"a", "old"}});
    testkit::place_file(a.installer, old_build.files[0], "old");
    testkit::save_installed(a.installer, old_build);
    a.threads = 16;
    std::vector<testkit::BuildFile> files;
    for (std::size_t i = 0; i < a.threads; ++i) files.push_back({fmt::format("a/f{}", i), fmt::format("{:04}", i)});
    a.manifest = testkit::make_build(files);
    a.indices.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      a.indices.push_back(i);
      a.chunks[a.h(files[i].content)] = files[i].content;
    }
    std::latch met(static_cast<std::ptrdiff_t>(a.threads));
    a.before_fetch = [&](const Chunk&) { met.arrive_and_wait(); };  // each thread fetches its file's one chunk
    auto stats = a.run();
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(stats->files_deleted, 1u);
    for (const auto& file : files) EXPECT_EQ(testkit::read_text(a.path(file.path)), file.content);
  }
}

TEST(ApplyFiles, EmptyListStillClearsTheStagingFiles) {
  Assemble a;
  a.indices = {};
  testkit::write_beneath(staging_files_dir(a.installer.root), "x.tmp", "x");
  auto stats = a.run();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->files_written, 0u);
  EXPECT_TRUE(std::filesystem::is_empty(staging_files_dir(a.installer.root)));
}

// 48 files over four assembly threads: "{i % 30}shared" in 4-byte chunks, so that files i and i + 30 have the
// same content (one partly assembled file) and "shar" and "ed" are used by every file.
struct ManyFiles : Assemble {
  std::vector<testkit::BuildFile> files;
  ManyFiles() {
    for (int i = 0; i < 48; ++i)
      files.push_back({fmt::format("d{}/f{}", i % 5, i), fmt::format("{:04}shared", i % 30)});
    manifest = testkit::make_build(files);
    indices.clear();
    for (std::size_t i = 0; i < files.size(); ++i) {
      indices.push_back(i);
      for (std::size_t at = 0; at < files[i].content.size(); at += 4)
        chunks[manifest.files[i].chunks[at / 4].h] = files[i].content.substr(at, 4);
    }
    threads = 4;
  }
  // The paths of index.log's lines, in order.
  std::vector<std::string> journaled() const {
    std::vector<std::string> paths;
    const auto log_path = state_dir(installer.root) / "index.log";
    if (!std::filesystem::exists(log_path)) return paths;
    std::istringstream lines(testkit::read_text(log_path));
    for (std::string line; std::getline(lines, line);) {
      const auto parsed = json::parse(line);
      paths.push_back(*json::read_string(parsed->array()->at(0)));
    }
    return paths;
  }
  // Every journaled file is in place with its content, and journaled once.
  void expect_placed_once(std::size_t count) const {
    const auto paths = journaled();
    EXPECT_EQ(paths.size(), count);
    EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()).size(), paths.size());
    for (std::size_t i = 0; i < files.size(); ++i)
      if (std::ranges::find(paths, files[i].path) != paths.end()) {
        EXPECT_EQ(testkit::read_text(path(files[i].path)), files[i].content) << files[i].path;
      }
  }
};

TEST(ApplyFiles, SeveralThreadsPlaceAndJournalEveryFileOnce) {
  ManyFiles a;
  // "shar" in memory, "ed" staged, the even prefixes downloaded while the assembly runs, the rest fetched.
  ASSERT_TRUE(a.ready.put_mem(a.h("shar"), std::make_shared<const Bytes>("shar")));
  testkit::write_text(a.staged("ed"), "ed");
  a.ready.add(a.h("ed"));
  for (int i = 0; i < 30; i += 2) a.planned.insert(a.h(fmt::format("{:04}", i)));
  std::jthread arrivals([&] {
    for (int i = 28; i >= 0; i -= 2) {
      const std::string raw = fmt::format("{:04}", i);
      a.ready.put_mem(a.h(raw), std::make_shared<const Bytes>(raw));
    }
  });
  auto stats = a.run();
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(stats->files_written, 48u);
  EXPECT_EQ(a.done_files.load(), 48u);
  EXPECT_EQ(a.done_bytes.load(), 48u * 10u);
  a.expect_placed_once(48);
  EXPECT_EQ(a.ready.get_mem(a.h("shar")), nullptr);
  EXPECT_FALSE(std::filesystem::exists(a.staged("ed")));
  std::unordered_set<Sha256Digest> fetched(a.fetched.begin(), a.fetched.end());
  EXPECT_EQ(fetched.size(), 15u);  // each odd prefix once: later uses come from a placed file
  EXPECT_TRUE(files_to_fetch(a.installer.root, a.manifest, a.installer.load_index()).empty());
}

TEST(ApplyFiles, OneBadFileAmongSeveralIsTheError) {
  ManyFiles a;
  a.chunks[a.h("0020")] = "0O20";
  auto stats = a.run();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().render(), "hash-mismatch");
  const auto paths = a.journaled();
  EXPECT_EQ(std::ranges::find(paths, "d0/f20"), paths.end());
  EXPECT_FALSE(std::filesystem::exists(a.part(20)));
  a.expect_placed_once(paths.size());
}

TEST(ApplyFiles, CancelWhilePausedStopsEveryThread) {
  ManyFiles a;
  a.installer.control->pause();
  auto run = std::async(std::launch::async, [&] { return a.run(); });
  a.installer.control->cancel();
  auto stats = run.get();
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().code(), "cancelled");
  a.expect_placed_once(a.journaled().size());
}

TEST(ApplyFiles, AStagedChunkIsCopiedInPiecesAndABadOneIsUndone) {
  // One file: a chunk held in memory, a staged chunk of a few write pieces, and a fetched tail. A staged chunk
  // left by an earlier run is checked as it is copied; one this run's downloads staged was checked as it was
  // written, and only the file's hash would find it damaged since.
  const std::size_t n = 3 * (1 << 20) + 5;
  const std::string held(n, 'x');
  std::string staged(n, '\0');
  for (std::size_t i = 0; i < n; ++i) staged[i] = static_cast<char>('a' + i % 23);
  const struct {
    const char* name;
    bool damaged;
    bool arrived;
    std::string outcome;
  } cases[] = {
      {"intact, staged by this run", false, true, "ok"},
      {"damaged at its end, left by an earlier run", true, false, "ok"},
      {"damaged at its end after this run staged it", true, true, "hash-mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Assemble a;
    a.manifest = testkit::make_build({{"big", held + staged + "tail"}}, "1.0", n);
    a.indices = {0};
    for (const std::string& raw : {held, staged, std::string("tail")}) a.chunks[a.h(raw)] = raw;
    ASSERT_TRUE(a.ready.put_mem(a.h(held), std::make_shared<const Bytes>(held)));
    testkit::write_text(a.staged(staged), c.damaged ? staged.substr(0, n - 1) + "!" : staged);
    if (c.arrived) a.ready.add(a.h(staged));
    auto stats = a.run();
    EXPECT_EQ(stats ? "ok" : stats.error().render(), c.outcome);
    if (!stats) {
      EXPECT_FALSE(std::filesystem::exists(a.path("big")));
      EXPECT_FALSE(std::filesystem::exists(a.part(0)));
      continue;
    }
    EXPECT_EQ(testkit::read_text(a.path("big")), held + staged + "tail");
    EXPECT_EQ(std::ranges::count(a.fetched, a.h(staged)), c.damaged ? 1 : 0);
  }
}

// A download wrote the middle chunk straight into the file at its offset, before the assembly got there. The
// file is not resumed (that would cut the chunk away behind the hole in front of it); the chunk joins the
// file's hash where it lies, and is never fetched. Damaged since, only the file's hash finds it. The plan here
// even takes the zeros in front for a copy of the first chunk: that copy fails, and must not cut the file.
TEST(ApplyFiles, AChunkWrittenInPlaceIsTakenWhereItLies) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged" : "intact");
    Assemble a;
    a.indices = {0};
    const std::uint64_t offset = 4;  // "aaaa" | "bbbb" | "cc"
    a.in_place[a.h("bbbb")] = InPlace{a.part(0), offset};
    std::filesystem::create_directories(a.part(0).parent_path());
    testkit::write_text(a.part(0), std::string(offset, '\0') + (damaged ? "bbXb" : "bbbb"));
    a.ready.add_in_place(a.h("bbbb"));
    auto stats = a.run();
    if (damaged) {
      ASSERT_FALSE(stats);
      EXPECT_EQ(stats.error().code(), "hash-mismatch");
      continue;
    }
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(testkit::read_text(a.path("one")), "aaaabbbbcc");
    EXPECT_EQ(std::ranges::count(a.fetched, a.h("bbbb")), 0);
  }
}

// Chunks of a few read pieces taken from files on disk: a copy in an installed file, and the leading chunks of
// a partly assembled file. A damaged one is passed over, and the chunk is fetched instead.
TEST(ApplyFiles, LargeChunksFromFilesOnDiskAreReadInPiecesAndABadOneIsPassedOver) {
  const std::size_t n = 3 * (1 << 20) + 5;
  const std::string held(n, 'x');
  std::string large(n, '\0');
  for (std::size_t i = 0; i < n; ++i) large[i] = static_cast<char>('a' + i % 23);
  const std::string damaged = large.substr(0, n - 1) + "!";
  for (const bool resumed : {false, true})
    for (const bool bad : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", resumed ? "partly assembled file" : "installed file",
                               bad ? "damaged at its end" : "intact"));
      Assemble a;
      a.manifest = testkit::make_build({{"big", held + large + "tail"}, {"src", large}}, "1.0", n);
      a.indices = {0};
      for (const std::string& raw : {held, large, std::string("tail")}) a.chunks[a.h(raw)] = raw;
      if (resumed)
        testkit::write_text(a.part(0), held + (bad ? damaged : large));
      else
        testkit::place_file(a.installer, a.manifest.files[1], bad ? damaged : large);
      auto stats = a.run();
      ASSERT_TRUE(stats) << stats.error().render();
      EXPECT_EQ(testkit::read_text(a.path("big")), held + large + "tail");
      EXPECT_EQ(std::ranges::count(a.fetched, a.h(large)), bad ? 1 : 0);
      EXPECT_EQ(stats->chunks_reused, !resumed && !bad ? 1u : 0u);
    }
}

}  // namespace
}  // namespace cv::install
