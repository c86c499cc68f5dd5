#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <zstd.h>

#include <cerrno>
#include <cmath>
#include <functional>
#include <map>

#include "chunk.hpp"
#include "clock.hpp"
#include "digest.hpp"
#include "https_server.hpp"
#include "install/plan.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "install/workers.hpp"
#include "install_fixture.hpp"
#include "log_capture.hpp"
#include "testkit.hpp"

namespace cv::install {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string noise(std::size_t size, std::uint64_t seed) {
  std::string out(size, '\0');
  for (char& byte : out) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    byte = static_cast<char>(seed >> 56);
  }
  return out;
}

// A build served by an in-process host: files of random bytes cut into chunks, stored as Zstandard frames.
struct ServedBuild {
  Manifest manifest = testkit::make_build({}, "1");
  std::map<std::string, std::string> stored;   // chunk hash to frame
  std::map<std::string, std::string> content;  // path to bytes

  void add(const std::string& path, std::size_t size, std::size_t chunk_size, std::uint64_t seed) {
    const std::string bytes = noise(size, seed);
    FileEntry f{path, size, Sha256Digest::of(bytes), false, {}};
    for (std::size_t at = 0; at < size; at += chunk_size) {
      const std::string raw = bytes.substr(at, chunk_size);
      std::string frame(ZSTD_compressBound(raw.size()), '\0');
      frame.resize(ZSTD_compress(frame.data(), frame.size(), raw.data(), raw.size(), 1));
      f.chunks.push_back({Sha256Digest::of(raw), raw.size(), frame.size()});
      stored[f.chunks.back().h.hex()] = frame;
    }
    manifest.files.push_back(std::move(f));
    content[path] = bytes;
  }
  testkit::Reply answer(const testkit::SeenRequest& request) const {
    const std::string name = request.target.substr(request.target.rfind('/') + 1);
    const auto found = stored.find(name.substr(0, name.find('.')));
    if (found == stored.end()) return {.status = 404};
    return {.body = found->second};
  }
};

class Run : public ::testing::Test {
 protected:
  Run() {
    build_.add("a.bin", 300'000, 65'536, 1);
    build_.add("dir/b.bin", 100'000, 65'536, 2);
    host_.handle([this](const testkit::SeenRequest& r) { return build_.answer(r); });
    installer_.chunk_client = std::make_shared<net::Client>(*net::download_client());
  }
  void cancel_with_all_but_one_chunk_in(const Chunk& held);
  // The run after a repair scan fetches "dir/b.bin" and nothing else, and the index it saves without reading it
  // back vouches for every file as it now lies on disk.
  void expect_only_b_fetched(Verified verified) {
    const std::size_t requests = host_.requests().size();
    auto repaired = run_install(
        installer_, build_.manifest, [](const Progress&) {}, settings_, std::move(verified));
    ASSERT_TRUE(repaired) << repaired.error().render();
    EXPECT_EQ(repaired->files_written, 1u);
    EXPECT_EQ(host_.requests().size() - requests, build_.manifest.files[1].chunks.size());
    EXPECT_EQ(testkit::read_text(native(installer_.root, "dir/b.bin")), build_.content.at("dir/b.bin"));
    EXPECT_FALSE(fs::exists(state_dir(installer_.root) / "index.log"));
    EXPECT_TRUE(files_to_fetch(installer_.root, build_.manifest, installer_.load_index()).empty());
  }
  Result<InstallStats> run() {
    return run_install(
        installer_, build_.manifest,
        [this](const Progress& p) {
          std::lock_guard lock(mutex_);
          reports_.push_back(p);
        },
        settings_);
  }

  testkit::LogCapture log_;
  testkit::TempDir dir_;
  ServedBuild build_;
  testkit::HttpsServer host_;
  net::HostHealth health_;
  RunSettings settings_{.fetch = {.round_delay = 1ms, .health = &health_}};
  Installer installer_{{.root = dir_ / "game"}, {.hosts = {host_.url("")}, .control = std::make_shared<Control>()}};
  std::mutex mutex_;
  std::vector<Progress> reports_;
};

TEST(InstallStats, JsonKeysInByteOrder) {
  EXPECT_EQ(json::to_text(stats_to_value({3, 10, 5000, 2, 1})),
            R"({"bytesDownloaded":5000,"chunksDownloaded":10,"chunksReused":2,"filesDeleted":1,"filesWritten":3})");
}

TEST(InstallErrorCode, FirstCodeInTheTextElseNetwork) {
  EXPECT_EQ(error_code(Error::with_code("disk-full").context("x", "cancelled")), "cancelled");
  EXPECT_EQ(error_code(Error("Is a directory").context("file-locked: /a/b", "file-locked")), "file-locked");
  EXPECT_EQ(error_code(Error("write /games/cancelled/disk-full: HTTP status 404")), "network");
}

TEST(DownloadWindow, ChunksGoToMemoryWhileTheyFitAndLargeOnesOtherwiseToDisk) {
  constexpr std::uint64_t MiB = 1 << 20;
  Ready ready;
  ASSERT_TRUE(ready.put_mem(Sha256Digest::of("held"), std::make_shared<const Bytes>(std::string(40 * MiB, 'x'))));
  constexpr auto memory = Handover::memory, staged = Handover::staged, in_place = Handover::in_place;
  const struct {
    std::uint64_t s;
    InFlight in_flight;
    bool fits_in_place;
    std::optional<Handover> starts;
  } cases[] = {
      {24 * MiB, {}, true, memory},                                   // 40 + 24 fit the store
      {8 * MiB, {4, 16 * MiB, 0}, false, memory},                     // 40 + 16 + 8 fit the store
      {8 * MiB, {4, 16 * MiB + 1, 0}, false, std::nullopt},           // one byte more would go through the disk
      {8 * MiB, {kAheadDownloads - 1, 100 * MiB, 0}, false, memory},  // a few small ones run ahead whatever it holds
      {24 * MiB + 1, {}, false, staged},                              // a large one that does not fit
      {24 * MiB + 1, {}, true, in_place},                             // ... straight into its file where it can
      {kStreamedChunk + 1, {kAheadDownloads, 60 * MiB, 0}, false, staged},
      {64 * MiB, {0, 0, kStagedInFlight - 64 * MiB}, true, in_place},
      {64 * MiB, {0, 0, kStagedInFlight - 64 * MiB + 1}, true, std::nullopt},  // never past the budget to disk
      {64 * MiB, {0, 0, 0}, false, staged},  // nothing on its way to disk: any chunk starts
  };
  for (const auto& c : cases)
    EXPECT_EQ(start_as(Chunk{.h = {}, .s = c.s, .z = c.s}, c.in_flight, ready, c.fits_in_place), c.starts)
        << c.s << " " << c.in_flight.to_memory << " " << c.in_flight.memory_bytes << " " << c.in_flight.staged_bytes
        << " " << c.fits_in_place;
}

// One job at a time may run: the worker whose job ends takes the next itself, so one worker does them all, in order.
TEST(Workers, AWorkerWhoseJobEndsRunsTheNextOneItself) {
  int next = 0, running = 0;
  std::vector<int> worked, finished;
  std::mutex worked_mutex;
  Workers<int> workers({.admit = [&]() -> std::optional<int> {
                          if (running > 0 || next == 10) return std::nullopt;
                          ++running;
                          return next++;
                        },
                        .work =
                            [&](const int& job) {
                              std::lock_guard lock(worked_mutex);
                              worked.push_back(job);
                              return job == 3 ? Status(fail("job 3")) : Status{};
                            },
                        .finish =
                            [&](const int& job, Status status) {
                              --running;
                              finished.push_back(status ? job : -job);
                            },
                        .stopped = [&] { return next == 10; }});
  workers.run(std::chrono::milliseconds(1));
  EXPECT_EQ(workers.threads(), 1u);
  EXPECT_EQ(worked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(finished, (std::vector<int>{0, 1, 2, -3, 4, 5, 6, 7, 8, 9}));
}

// Room for a job can appear while none is at work (the assembly frees memory): the run looks again and goes on.
TEST(Workers, RoomThatAppearsWhileNoJobRunsIsFound) {
  std::atomic<int> refused{0};
  std::atomic<bool> room{false};
  bool admitted = false, done = false;
  Workers<int> workers({.admit = [&]() -> std::optional<int> {
                          if (admitted) return std::nullopt;
                          if (!room) {
                            ++refused;
                            return std::nullopt;
                          }
                          admitted = true;
                          return 1;
                        },
                        .work = [](const int&) { return Status{}; },
                        .finish = [&](const int&, Status) { done = true; },
                        .stopped = [&] { return admitted; }});
  std::jthread frees([&] {
    while (refused == 0) std::this_thread::yield();
    room = true;
  });
  workers.run(std::chrono::milliseconds(1));
  EXPECT_TRUE(done);
}

TEST_F(Run, InstallsAndPassesThroughEveryPhase) {
  auto stats = run();
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(*stats, (InstallStats{2, 7,
                                  [&] {
                                    std::uint64_t z = 0;
                                    for (const auto& [h, frame] : build_.stored) z += frame.size();
                                    return z;
                                  }(),
                                  0, 0}));
  for (const auto& [path, bytes] : build_.content) EXPECT_EQ(testkit::read_text(native(installer_.root, path)), bytes);
  EXPECT_FALSE(fs::exists(staging_dir(installer_.root)));
  EXPECT_FALSE(fs::exists(state_dir(installer_.root) / "index.log"));
  EXPECT_EQ(installer_.load_index().size(), 2u);
  EXPECT_EQ(installer_.installed(), build_.manifest);
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(), (Progress{"prepare", 0, 0, 0, 0, 2, false}));
  EXPECT_EQ(reports_.back().kind, "apply");
  EXPECT_EQ(reports_.back().done_bytes, 400'000u);

  // Nothing left to do: every phase still reports, nothing is fetched.
  const std::size_t requests = host_.requests().size();
  auto again = run();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (InstallStats{}));
  EXPECT_EQ(host_.requests().size(), requests);
}

// The run after a repair scan trusts what the scan found: it fetches only the damaged file.
TEST_F(Run, AfterARepairScanOnlyTheDamagedFileIsFetched) {
  ASSERT_TRUE(run());
  testkit::write_text(native(installer_.root, "dir/b.bin"), "damaged");
  std::atomic<std::uint64_t> bytes{0}, files{0};
  auto verified = verify_files(installer_, *installer_.control, build_.manifest, bytes, files);
  ASSERT_TRUE(verified) << verified.error().render();
  EXPECT_EQ(verified->failed, std::vector<std::string>{"dir/b.bin"});
  expect_only_b_fetched(std::move(*verified));
}

// A scan of a large build takes minutes: a file it found intact may be removed or changed before the run.
TEST_F(Run, AFileChangedAfterTheScanHashedItIsFetched) {
  const auto path = [&] { return native(installer_.root, "dir/b.bin"); };
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"removed", [&] { fs::remove(path()); }},
      {"replaced by a file of the same size",
       [&] {
         testkit::write_text(dir_ / "other", std::string(100'000, 'x'));
         fs::rename(dir_ / "other", path());
       }},
      // The clock that stamps files may not have moved since the scan's look: the change moves it.
      {"changed in place, same size",
       [&] {
         const auto written = fs::last_write_time(path());
         testkit::write_text(path(), std::string(100'000, 'x'));
         fs::last_write_time(path(), written + 1s);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run());
    std::atomic<std::uint64_t> bytes{0}, files{0};
    auto verified = verify_files(installer_, *installer_.control, build_.manifest, bytes, files);
    ASSERT_TRUE(verified) << verified.error().render();
    EXPECT_TRUE(verified->failed.empty());
    c.change();
    recheck_intact(installer_, build_.manifest, *verified);
    EXPECT_EQ(verified->failed, std::vector<std::string>{"dir/b.bin"});
    expect_only_b_fetched(std::move(*verified));
  }
}

struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The install gives an executable 0755 and any other file 0644, and a repair leaves the same: an intact file with
// another mode gets it set in place, without a download, and is named among the repaired files. Only the file the
// scan hashed gets it, never what a link put at its path since leads to.
TEST_F(Run, ARepairGivesBackTheModesTheInstallGives) {
  build_.manifest.files[0].exec = true;
  const fs::path a = native(installer_.root, "a.bin"), b = native(installer_.root, "dir/b.bin");
  const fs::path outside = dir_ / "outside";
  const auto set_mode = [](const fs::path& path, unsigned mode) { ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path; };
  const auto copy_outside = [&] {
    fs::copy_file(a, outside);
    set_mode(outside, 0644);
  };
  const struct {
    const char* name;
    std::function<void()> before_scan;
    std::function<void()> after_scan;
    std::vector<std::string> repaired;
    std::uint64_t modes_set;
    std::vector<std::string> fetched;
  } cases[] = {
      {"modes as installed", [] {}, [] {}, {}, 0, {}},
      {"executable without its x bits", [&] { set_mode(a, 0644); }, [] {}, {"a.bin"}, 1, {}},
      {"executable with set-id bits", [&] { set_mode(a, 06755); }, [] {}, {"a.bin"}, 1, {}},
      {"plain file with x bits", [&] { set_mode(b, 0755); }, [] {}, {"dir/b.bin"}, 1, {}},
      {"a mode beside a damaged file",
       [&] {
         set_mode(a, 0600);
         testkit::write_text(b, "damaged");
       },
       [] {},
       {"a.bin", "dir/b.bin"},
       1,
       {"dir/b.bin"}},
      {"a link to a copy put at the path after the scan",
       [&] { set_mode(a, 0644); },
       [&] {
         copy_outside();
         fs::remove(a);
         fs::create_symlink(outside, a);
       },
       {"a.bin"},
       0,
       {"a.bin"}},
      {"a copy put at the path after the scan",
       [&] { set_mode(a, 0644); },
       [&] {
         copy_outside();
         fs::rename(outside, a);
       },
       {"a.bin"},
       0,
       {"a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run());
    fs::remove(outside);
    set_mode(a, 0755);
    set_mode(b, 0644);
    c.before_scan();
    const struct stat a_before = lstat_of(a), b_before = lstat_of(b);
    std::atomic<std::uint64_t> bytes{0}, files{0};
    auto verified = verify_files(installer_, *installer_.control, build_.manifest, bytes, files);
    ASSERT_TRUE(verified) << verified.error().render();
    c.after_scan();
    const Repaired repaired = recheck_intact(installer_, build_.manifest, *verified);
    EXPECT_EQ(repaired.files, c.repaired);
    EXPECT_EQ(repaired.modes_set, c.modes_set);

    const std::size_t requests = host_.requests().size();
    auto stats = run_install(
        installer_, build_.manifest, [](const Progress&) {}, settings_, std::move(*verified));
    ASSERT_TRUE(stats) << stats.error().render();
    EXPECT_EQ(stats->files_written, c.fetched.size());
    std::size_t chunks = 0;
    for (const FileEntry& f : build_.manifest.files)
      if (std::ranges::find(c.fetched, f.path) != c.fetched.end()) chunks += f.chunks.size();
    EXPECT_EQ(host_.requests().size() - requests, chunks);
    for (const auto& [path, before] : {std::pair{"a.bin", a_before}, {"dir/b.bin", b_before}}) {
      const struct stat now = lstat_of(native(installer_.root, path));
      EXPECT_TRUE(S_ISREG(now.st_mode)) << path;
      EXPECT_EQ(now.st_mode & 07777, std::string_view(path) == "a.bin" ? 0755u : 0644u) << path;
      EXPECT_EQ(testkit::read_text(native(installer_.root, path)), build_.content.at(path)) << path;
      // A file the repair leaves as it is, it does not touch at all.
      if (std::ranges::find(c.repaired, path) == c.repaired.end()) {
        EXPECT_EQ(now.st_ino, before.st_ino) << path;
        EXPECT_EQ(now.st_ctim.tv_sec, before.st_ctim.tv_sec) << path;
        EXPECT_EQ(now.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << path;
      }
    }
    if (fs::exists(outside)) {
      EXPECT_EQ(lstat_of(outside).st_mode & 07777, 0644u);
    }
  }
}

int chmod_ignored(int, mode_t) { return 0; }
int chmod_refused(int, mode_t) { return errno = EPERM, -1; }

// Where the file system keeps no modes (every file 0777 and a chmod accepted and ignored, or refused), a repair of an
// intact install is intact: a mode counts as set only where the file shows it. A program whose mode does not let
// it run is assembled again, where a new file may take the mode.
TEST_F(Run, WhereTheFileSystemKeepsNoModesARepairCountsOnlyModesTheFilesShow) {
  build_.manifest.files[0].exec = true;
  const fs::path a = native(installer_.root, "a.bin"), b = native(installer_.root, "dir/b.bin");
  const struct {
    const char* name;
    Chmod chmod;
    unsigned a_mode, b_mode;
    std::vector<std::string> repaired;
  } cases[] = {
      {"chmod ignored, every file 0777", chmod_ignored, 0777, 0777, {}},
      {"chmod refused, every file 0755", chmod_refused, 0755, 0755, {}},
      {"chmod refused, the program cannot run", chmod_refused, 0644, 0644, {"a.bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run());
    ASSERT_EQ(::chmod(a.c_str(), c.a_mode), 0);
    ASSERT_EQ(::chmod(b.c_str(), c.b_mode), 0);
    std::atomic<std::uint64_t> bytes{0}, files{0};
    auto verified = verify_files(installer_, *installer_.control, build_.manifest, bytes, files);
    ASSERT_TRUE(verified) << verified.error().render();
    const Repaired repaired = recheck_intact(installer_, build_.manifest, *verified, c.chmod);
    EXPECT_EQ(repaired.files, c.repaired);
    EXPECT_EQ(repaired.modes_set, 0u);
    EXPECT_EQ(verified->failed, c.repaired);
    EXPECT_EQ(lstat_of(b).st_mode & 07777, c.b_mode);
  }
}

// A chunk whose copy on disk turned out damaged is fetched once for all its uses in a file, and counted like any
// download.
TEST_F(Run, AChunkWhoseSourceIsDamagedIsFetchedOnceAndCounted) {
  ASSERT_TRUE(run());
  const FileEntry a = build_.manifest.files[0];
  const std::string& bytes = build_.content.at("a.bin");
  const std::string first = bytes.substr(0, a.chunks[0].s), second = bytes.substr(a.chunks[0].s, a.chunks[1].s);
  const std::string twice = first + second + first;
  build_.manifest.files.push_back(
      {"c.bin", twice.size(), Sha256Digest::of(twice), false, {a.chunks[0], a.chunks[1], a.chunks[0]}});
  build_.manifest.version = "2";
  // Damaged in its first chunk, while the index still vouches for it.
  const auto path = native(installer_.root, "a.bin");
  const auto written = fs::last_write_time(path);
  testkit::write_text(path, "!" + bytes.substr(1));
  fs::last_write_time(path, written);

  const std::size_t requests = host_.requests().size();
  auto stats = run();
  ASSERT_TRUE(stats) << stats.error().render();
  EXPECT_EQ(*stats, (InstallStats{1, 1, a.chunks[0].z, 1, 0}));
  EXPECT_EQ(host_.requests().size() - requests, 1u);
  EXPECT_EQ(testkit::read_text(native(installer_.root, "c.bin")), twice);
}

bool shm_is_another_file_system(const fs::path& path) {
  struct stat here {
  }, there{};
  return ::stat(path.c_str(), &here) == 0 && ::stat("/dev/shm", &there) == 0 && here.st_dev != there.st_dev;
}

// Players move a large folder of the game elsewhere and link it back: the install stays current, a damaged file
// is repaired where it lies, and a file the next build drops is removed there, the link kept.
TEST_F(Run, FolderMovedElsewhereAndLinkedBack) {
  std::vector<fs::path> places = {dir_ / "moved"};
  std::optional<testkit::TempDir> other_disk;
  if (shm_is_another_file_system(dir_.path())) {
    testkit::ScopedEnv tmp("TMPDIR", "/dev/shm");
    places.push_back(other_disk.emplace() / "moved");
  }
  for (const fs::path& moved : places) {
    SCOPED_TRACE(moved.string());
    installer_.root = dir_ / fmt::format("game-{}", &moved - places.data());
    ASSERT_TRUE(run());
    // Moved as a player moves it to another disk: content and modification time kept.
    fs::create_directories(moved);
    fs::copy_file(installer_.root / "dir" / "b.bin", moved / "b.bin");
    fs::last_write_time(moved / "b.bin", fs::last_write_time(installer_.root / "dir" / "b.bin"));
    fs::remove_all(installer_.root / "dir");
    fs::create_directory_symlink(moved, installer_.root / "dir");

    std::size_t requests = host_.requests().size();
    auto again = run();
    ASSERT_TRUE(again) << again.error().render();
    EXPECT_EQ(*again, (InstallStats{}));
    EXPECT_EQ(host_.requests().size(), requests);
    std::atomic<std::uint64_t> bytes{0}, files{0};
    EXPECT_EQ(verify_files(installer_, *installer_.control, build_.manifest, bytes, files).value().failed,
              std::vector<std::string>{});

    testkit::write_text(moved / "b.bin", "damaged");
    EXPECT_EQ(verify_files(installer_, *installer_.control, build_.manifest, bytes, files).value().failed,
              std::vector<std::string>{"dir/b.bin"});
    auto repaired = run();
    ASSERT_TRUE(repaired) << repaired.error().render();
    EXPECT_EQ(repaired->files_written, 1u);
    EXPECT_EQ(testkit::read_text(moved / "b.bin"), build_.content.at("dir/b.bin"));
    EXPECT_TRUE(fs::is_symlink(installer_.root / "dir"));
    EXPECT_EQ(verify_files(installer_, *installer_.control, build_.manifest, bytes, files).value().failed,
              std::vector<std::string>{});

    const Manifest full = build_.manifest;
    build_.manifest.files.pop_back();
    build_.manifest.version = "2";
    auto dropped = run();
    build_.manifest = full;
    ASSERT_TRUE(dropped) << dropped.error().render();
    EXPECT_EQ(dropped->files_deleted, 1u);
    EXPECT_FALSE(fs::exists(moved / "b.bin"));
    EXPECT_TRUE(fs::is_symlink(installer_.root / "dir"));
  }
}

TEST_F(Run, RefusalsBeforeAnyWork) {
  build_.manifest.game = "MOLTRIX";
  auto wrong = run();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().render(), "this build is not MOLTRIX");
  EXPECT_FALSE(fs::exists(state_dir(installer_.root)));

  build_.manifest.game = "moltrix";
  installer_.hosts.clear();
  auto no_host = run();
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().render(), "no build host");
  EXPECT_TRUE(fs::exists(staging_chunks_dir(installer_.root)));
  // Downloads may write into partly assembled files before the assembly has started: their folder is there.
  EXPECT_TRUE(fs::exists(staging_files_dir(installer_.root)));
  EXPECT_TRUE(reports_.empty());
}

// A local failure names the file or folder it happened on, beside the system's reason.
TEST_F(Run, LocalFailureNamesThePath) {
  testkit::write_text(state_dir(installer_.root), "a file where the state folder belongs");
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().render().starts_with(staging_chunks_dir(installer_.root).string() + ": "))
      << failed.error().render();
}

TEST_F(Run, FreeSpaceEqualToTheNeedPasses) {
  const std::uint64_t needed = 400'000 + kChunkLimit + 300'000;
  settings_.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(needed - 1); };
  auto short_of_space = run();
  ASSERT_FALSE(short_of_space);
  EXPECT_EQ(error_code(short_of_space.error()), "disk-full");
  // Rounded so that a need just above what is free never reads as the same amount.
  EXPECT_EQ(short_of_space.error().render(),
            fmt::format("disk-full: {}: the install needs 64.7 MiB, 64.6 MiB are free", installer_.root.string()));
  EXPECT_TRUE(host_.requests().empty());
  settings_.free_space = [&](const fs::path&) { return std::optional<std::uint64_t>(needed); };
  EXPECT_TRUE(run());
}

TEST_F(Run, ChunkMissingEverywhereFailsWithItsOwnError) {
  build_.stored.erase(build_.manifest.files[1].chunks[1].h.hex());
  auto failed = run();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().http_status(), 404) << failed.error().render();
  // Staging stays for the next run, which plans the failed file again. Whether the file before it was placed
  // first depends on how far the assembly got before the failure ended the run.
  EXPECT_TRUE(fs::exists(staging_dir(installer_.root)));
  const auto again = installer_.plan(build_.manifest).file_indices;
  EXPECT_FALSE(again.empty());
  EXPECT_EQ(again.back(), 1u);
}

// A second host that sends the first bytes of each chunk and then nothing: once nothing is left to start and its
// attempts have run 2 s, the first host, which delivered its own chunks at once, takes over the rest of each.
// Nothing is held against the slow host.
TEST_F(Run, ASlowHostsChunksMoveToTheFastOne) {
  // Chunks long enough to tell the first host's speed.
  build_.add("c.bin", 900'000, 300'000, 3);
  const auto clock = std::make_shared<testkit::ManualClock>();
  settings_.fetch.clock = clock;
  settings_.fetch.round_delay = 0ns;
  auto silent = std::make_shared<testkit::Gate>();
  testkit::HttpsServer slow;
  slow.handle([this, silent](const testkit::SeenRequest& r) {
    testkit::Reply reply = build_.answer(r);
    reply.hold = silent;
    reply.hold_at = 1000;
    return reply;
  });
  installer_.hosts.push_back(slow.url(""));
  std::size_t chunks = 0;
  for (const FileEntry& f : build_.manifest.files) chunks += f.chunks.size();
  std::future<Result<InstallStats>> ran = std::async(std::launch::async, [this] { return run(); });
  // The later host gets the first chunk and every second one after it.
  const bool all_held = silent->wait_reached((chunks + 1) / 2);
  if (!all_held) installer_.control->cancel();
  clock->advance(2s);
  const auto installed = ran.get();
  silent->open();
  ASSERT_TRUE(all_held);
  ASSERT_TRUE(installed) << installed.error().render();
  EXPECT_EQ(testkit::read_text(native(installer_.root, "a.bin")), build_.content.at("a.bin"));
  std::size_t moved = 0;
  for (const auto& line : log_.lines()) {
    EXPECT_EQ(line.find("(round"), std::string::npos) << line;
    if (line.find(fmt::format(" moves from {} to {} ", installer_.hosts[1], installer_.hosts[0])) != std::string::npos)
      ++moved;
  }
  EXPECT_EQ(moved, (chunks + 1) / 2);
  EXPECT_EQ(slow.requests().size(), moved);
  EXPECT_FALSE(health_.is_cooled_down(installer_.hosts[1]));
}

TEST_F(Run, CancelledDuringTheDownload) {
  auto gate = std::make_shared<testkit::Gate>();
  // The gate is held by value: requests the cancel cut short can still reach the host after the test body.
  host_.handle([this, gate](const testkit::SeenRequest& r) {
    testkit::Reply reply = build_.answer(r);
    reply.hold = gate;
    reply.hold_at = 10;
    return reply;
  });
  std::jthread canceller([&] {
    gate->wait_reached();
    installer_.control->cancel();
    gate->open();
  });
  auto cancelled = run();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");
  EXPECT_TRUE(fs::exists(staging_dir(installer_.root)));
  EXPECT_FALSE(fs::exists(state_dir(installer_.root) / "index.json"));
}

// Cancels a run once every chunk but `held`, which the host holds back, has arrived; the next run's plan then
// downloads only `held`, and that run completes the install with one request.
void Run::cancel_with_all_but_one_chunk_in(const Chunk& held) {
  auto gate = std::make_shared<testkit::Gate>();
  host_.handle([this, gate, held](const testkit::SeenRequest& r) {
    testkit::Reply reply = build_.answer(r);
    if (r.target.find(held.h.hex()) != std::string::npos) reply.hold = gate;
    return reply;
  });
  const std::size_t all_but_one = installer_.plan(build_.manifest).downloads.size() - 1;
  const auto cancel_then = [&](const Progress& p) {
    if (p.kind == "download" && p.files >= all_but_one) installer_.control->cancel();
  };
  auto cancelled = run_install(installer_, build_.manifest, cancel_then, settings_);
  gate->open();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code(), "cancelled");
  const InstallPlan left = installer_.plan(build_.manifest);
  ASSERT_EQ(left.downloads.size(), 1u);
  EXPECT_EQ(left.downloads[0].h, held.h);

  installer_.control = std::make_shared<Control>();
  const std::size_t requests = host_.requests().size();
  ASSERT_TRUE(run());
  EXPECT_EQ(host_.requests().size(), requests + 1);
  for (const auto& [path, bytes] : build_.content) EXPECT_EQ(testkit::read_text(native(installer_.root, path)), bytes);
}

// The first chunk is held back: the assembly waits for it while the six others arrive and wait in memory.
TEST_F(Run, CancelKeepsTheChunksThatArrivedForTheNextRun) {
  cancel_with_all_but_one_chunk_in(build_.manifest.files[0].chunks[0]);
}

// Chunks of 9 MiB, the first held back: those that arrive once the store's memory is taken are written
// straight into the file, which is not finished. The cancel stages them, as the next run keeps only the leading
// chunks of a partly built file.
TEST_F(Run, CancelKeepsTheChunksWrittenInPlaceForTheNextRun) {
  build_.add("big.bin", 9 * (9 << 20), 9 << 20, 4);
  cancel_with_all_but_one_chunk_in(build_.manifest.files.back().chunks[0]);
}

// A disk that fills during the run ends as "disk-full", in the code and in the text that callers search. The text
// names the file that could not be written and says how much room the install needs and how much is free.
TEST_F(Run, DiskFillingUpDuringTheRunIsDiskFull) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace here";
  fs::create_directories(installer_.root);
  if (::mount("tmpfs", installer_.root.c_str(), "tmpfs", 0, "size=256k") != 0) GTEST_SKIP() << "no tmpfs here";
  // Another program fills the disk after the check.
  settings_.free_space = [checked = false](const fs::path& path) mutable -> std::optional<std::uint64_t> {
    if (std::exchange(checked, true)) return free_space(path);
    return std::nullopt;
  };
  auto full = run();
  const auto left = free_space(installer_.root);
  const std::uint64_t needed = installer_.plan(build_.manifest).raw_bytes + kChunkLimit + 300'000;
  ::umount2(installer_.root.c_str(), MNT_DETACH);
  ASSERT_FALSE(full);
  const std::string text = full.error().render();
  EXPECT_EQ(full.error().code(), "disk-full") << text;
  EXPECT_EQ(error_code(full.error()), "disk-full") << text;
  const std::string figures = fmt::format("disk-full: {}: the install needs ", installer_.root.string());
  EXPECT_TRUE(text.starts_with(figures)) << text;
  EXPECT_TRUE(text.ends_with(": No space left on device (os error 28)")) << text;
  EXPECT_NE(text.find(fmt::format(" MiB, {:.1f} MiB are free: {}/", std::floor(*left * 10.0 / (1 << 20)) / 10,
                                  installer_.root.string())),
            std::string::npos)
      << text;
  // At most what the run needed at the start: what it has kept counts as there.
  const double said = std::stod(text.substr(figures.size()));
  EXPECT_GT(said, 0);
  EXPECT_LE(said, std::ceil(needed * 10.0 / (1 << 20)) / 10);
}

// A run stopped after the free-space check passed keeps bytes that take room then: held bytes, staged chunks, partly
// assembled and placed files. What was free, less those, still lets the next run go on.
TEST_F(Run, AStoppedRunIsNotRefusedForTheRoomOfWhatItKept) {
  const Chunk held = build_.manifest.files[0].chunks[2];
  auto gate = std::make_shared<testkit::Gate>();
  host_.handle([this, gate, held](const testkit::SeenRequest& r) {
    testkit::Reply reply = build_.answer(r);
    if (r.target.find(held.h.hex()) != std::string::npos) {
      reply.hold = gate;
      reply.hold_at = held.z / 2;
    }
    return reply;
  });
  const InstallPlan plan = installer_.plan(build_.manifest);
  const std::uint64_t was_free = plan.raw_bytes + kChunkLimit + 300'000;
  std::uint64_t free = was_free;
  settings_.free_space = [&](const fs::path&) { return std::optional(free); };
  const auto cancel_then = [&](const Progress& p) {
    if (p.kind == "download" && p.files + 1 == plan.downloads.size() &&
        p.done_bytes + held.z - held.z / 2 == plan.bytes)
      installer_.control->cancel();
  };
  ASSERT_FALSE(run_install(installer_, build_.manifest, cancel_then, settings_));
  gate->open();
  ASSERT_EQ(installer_.plan(build_.manifest).held, held.z / 2);

  std::uint64_t kept = 0;
  for (const auto& entry : fs::recursive_directory_iterator(staging_dir(installer_.root)))
    if (entry.is_regular_file()) kept += entry.file_size();
  for (const auto& [path, bytes] : build_.content)
    if (fs::exists(native(installer_.root, path))) kept += bytes.size();
  free = was_free - kept;
  installer_.control = std::make_shared<Control>();
  const auto resumed = run();
  ASSERT_TRUE(resumed) << resumed.error().render();
  for (const auto& [path, bytes] : build_.content) EXPECT_EQ(testkit::read_text(native(installer_.root, path)), bytes);
}

}  // namespace
}  // namespace cv::install
