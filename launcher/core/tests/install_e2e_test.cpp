// The install road end to end against real nginx build hosts: the headless install tool for install, repair,
// update and a crash half way; the install run in-process for hosts that refuse, corrupt or stall.

#include <gtest/gtest.h>
#include <signal.h>
#include <zstd.h>

#include <cstdio>
#include <map>
#include <set>
#include <unordered_set>

#include "build_hosts.hpp"
#include "digest.hpp"
#include "fs.hpp"
#include "https_server.hpp"
#include "install/plan.hpp"
#include "install/repair.hpp"
#include "install/run.hpp"
#include "json.hpp"
#include "log_capture.hpp"
#include "manifest.hpp"
#include "name_server.hpp"
#include "root_host.hpp"
#include "tool_run.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::NginxHosts;
using testkit::TempDir;
using testkit::ToolRun;

constexpr const char* kPlatform = "linux-x86_64";

// A generated build for one channel and this platform.
void generate(const fs::path& root, const std::string& args) {
  testkit::run_genbuild(root, fmt::format("--channel stable --platform {} --threads 2 {}", kPlatform, args));
}

Manifest published(const fs::path& root) { return *Manifest::load(root / "stable" / kPlatform / "current.json"); }

// Every file of the build is in place with its content.
void expect_installed(const fs::path& game, const Manifest& manifest) {
  for (const FileEntry& f : manifest.files) {
    auto bytes = read_file(install::native(game, f.path));
    ASSERT_TRUE(bytes) << f.path;
    EXPECT_EQ(Sha256Digest::of(*bytes), f.sha256) << f.path;
  }
}

// moltrix-install with the given arguments.
testkit::ToolRun run_tool(const std::vector<std::string>& args, const testkit::ToolOptions& options = {}) {
  return testkit::run_tool("moltrix-install", args, options);
}

// A progress line of the download phase with at least `chunks` chunks handed over.
std::function<bool(const std::string&)> downloaded(std::uint64_t chunks) {
  return [chunks](const std::string& line) {
    unsigned long long bytes = 0, total = 0, done = 0;
    return std::sscanf(line.c_str(), "moltrix-install: download %llu/%llu bytes %llu/", &bytes, &total, &done) == 3 &&
           done >= chunks;
  };
}

// A progress line of the download phase with at least half of the bytes in.
bool half_way(const std::string& line) {
  unsigned long long done = 0, total = 0;
  return std::sscanf(line.c_str(), "moltrix-install: download %llu/%llu", &done, &total) == 2 && total > 0 &&
         done * 2 >= total;
}

// The chunks a first install of the build downloads, in the order it asks for them.
std::vector<Chunk> first_install_chunks(const Manifest& build) {
  const install::InstallFolder folder{"/nonexistent"};
  return folder.plan(build).downloads;
}

// The chunk's path on a build host.
std::string chunk_path(const Sha256Digest& h) {
  const std::string hex = h.hex();
  return fmt::format("/chunks/{}/{}.zst", hex.substr(0, 2), hex);
}

// Holds the given chunks of a build at a gate: their requests reach the host and wait there until it opens.
std::shared_ptr<testkit::Gate> hold_chunks(testkit::RootHost& host, const fs::path& root,
                                           const std::vector<Chunk>& chunks) {
  auto gate = std::make_shared<testkit::Gate>();
  for (const Chunk& c : chunks)
    host.answer(chunk_path(c.h), {.body = testkit::read_text(root / chunk_path(c.h).substr(1)), .hold = gate});
  return gate;
}

class InstallEndToEnd : public ::testing::Test {
 protected:
  TempDir dir_;
  fs::path root_ = dir_ / "root";
  fs::path install_dir_ = dir_ / "install";
  fs::path game_ = install_dir_ / "stable";
  testkit::ScopedEnv platform_{"MOLTRIX_PLATFORM", kPlatform};
  testkit::ClearedSetting download_log_{"DOWNLOAD_LOG"};
};

// One host held to 20 kB/s a connection beside a fast one: once nothing is left to start, the fast host takes
// over the rest of each chunk on the slow one, without a failure held against the slow host. The build is sent
// about once in all, little of it by the slow host.
TEST_F(InstallEndToEnd, OneSlowHostDoesNotHoldTheInstallUp) {
  generate(root_, "--size 4M --chunk-sizes 512K-512K --pack-chunks 1 --content random");
  NginxHosts hosts(root_, 2, {"0", "20k"});
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  const Manifest build = published(root_);
  std::uint64_t stored = 0;
  for (const Chunk& c : first_install_chunks(build)) stored += c.z;

  ToolRun install = run_tool({install_dir_.string()});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  expect_installed(game_, build);
  EXPECT_NE(install.err.find(" moves from "), std::string::npos) << install.err;
  EXPECT_EQ(install.err.find("(round"), std::string::npos) << install.err;
  EXPECT_EQ(install.err.find("unhealthy"), std::string::npos) << install.err;
  const std::uint64_t slow = hosts.bytes_sent(1), all = slow + hosts.bytes_sent(0);
  EXPECT_LE(all, stored * 115 / 100);
  EXPECT_LT(slow, stored / 4);
}

TEST_F(InstallEndToEnd, InstallRepairAndUpdateFromTwoHosts) {
  generate(root_, "--size 6M");
  NginxHosts hosts(root_, 2);
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  const Manifest v1 = published(root_);

  ToolRun install = run_tool({install_dir_.string()});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  expect_installed(game_, v1);
  EXPECT_EQ(install.report()["filesWritten"], v1.files.size());
  EXPECT_FALSE(fs::exists(install::staging_dir(game_)));

  ToolRun repair = run_tool({"--repair", install_dir_.string()});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.report()["repaired"], 0);
  EXPECT_EQ(repair.report()["report"]["chunksDownloaded"], 0);

  // Build 2: changed, added, removed files and a file that becomes a folder. Only chunks that no file of build 1
  // holds are downloaded.
  generate(root_, "--size 6M --build 2");
  const Manifest v2 = published(root_);
  std::unordered_set<Sha256Digest> old_chunks, new_chunks;
  for (const FileEntry& f : v1.files)
    for (const Chunk& c : f.chunks) old_chunks.insert(c.h);
  for (const FileEntry& f : v2.files)
    for (const Chunk& c : f.chunks)
      if (!old_chunks.contains(c.h)) new_chunks.insert(c.h);
  ToolRun update = run_tool({install_dir_.string()});
  ASSERT_EQ(update.exit_code, 0) << update.err;
  expect_installed(game_, v2);
  EXPECT_EQ(update.report()["chunksDownloaded"], new_chunks.size()) << update.out;
  EXPECT_GT(update.report()["filesDeleted"], 0);
  EXPECT_EQ(Manifest::load(install::state_dir(game_) / "installed.json")->version, v2.version);
}

// Chunks of 12 to 16 MiB: the first few fill the ready store's memory, so those that start beside them are
// decoded straight to disk, into their own file where they can. A hard stop half-way may leave such chunks
// behind holes in a partly built file; the next run still installs everything.
TEST_F(InstallEndToEnd, LargeChunksBeyondTheStoreGoThroughTheDiskAndSurviveAKill) {
  generate(root_, "--size 96M --chunk-sizes 12M-16M --content random");
  NginxHosts hosts(root_, 2);
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  const Manifest build = published(root_);

  ToolRun killed = run_tool({"--limit-mbps", "64", install_dir_.string()}, {.kill_at = half_way});
  ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.err;
  ToolRun install = run_tool({install_dir_.string()});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  expect_installed(game_, build);
  EXPECT_FALSE(fs::exists(install::staging_dir(game_)));
  ToolRun repair = run_tool({"--repair", install_dir_.string()});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.report()["repaired"], 0);
}

TEST_F(InstallEndToEnd, KilledHalfWayResumesWithoutFetchingWhatItKept) {
  generate(root_, "--size 12M --content random");
  NginxHosts hosts(root_, 2);
  testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
  const Manifest build = published(root_);

  // At 8 MiB/s the download of about 12 MiB takes a second and a half; stop it hard once half has arrived.
  ToolRun killed = run_tool({"--limit-mbps", "8", install_dir_.string()}, {.kill_at = half_way});
  ASSERT_EQ(killed.exit_code, -SIGKILL) << killed.err;

  const install::InstallFolder folder{game_};
  const InstallPlan left = folder.plan(build);
  std::uint64_t all_chunks = 0;
  {
    std::unordered_set<Sha256Digest> distinct;
    for (const FileEntry& f : build.files)
      for (const Chunk& c : f.chunks) distinct.insert(c.h);
    all_chunks = distinct.size();
  }
  EXPECT_LT(left.downloads.size(), all_chunks);

  ToolRun resumed = run_tool({install_dir_.string()});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.report()["chunksDownloaded"], left.downloads.size());
  expect_installed(game_, build);
  ToolRun repair = run_tool({"--repair", install_dir_.string()});
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.report()["repaired"], 0);
}

TEST_F(InstallEndToEnd, UnsafeOrOversizedManifestsAreRefusedAndNothingIsWritten) {
  {
    SCOPED_TRACE("unsafe path");
    generate(root_, "--size 1M --fault unsafe-path");
    NginxHosts hosts(root_);
    testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
    ToolRun run = run_tool({install_dir_.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1), "network\n");
  }
  {
    SCOPED_TRACE("chunk over the limit");
    generate(root_, "--size 1M");
    const fs::path manifest_path = root_ / "stable" / kPlatform / "current.json";
    json::Ordered doc = json::Ordered::parse(testkit::read_text(manifest_path));
    doc["files"][0]["chunks"] = json::Ordered::array({{{"h", std::string(64, 'a')}, {"s", 67108865}, {"z", 10}}});
    doc["files"][0]["path"] = "big.bin";
    const std::string text = doc.dump();
    testkit::write_text(manifest_path, text);
    fs::remove(manifest_path.string() + ".zst");
    json::Ordered channels = json::Ordered::parse(testkit::read_text(root_ / "channels.json"));
    channels["channels"]["stable"][kPlatform]["manifest_sha256"] = sha256_hex(text);
    testkit::write_text(root_ / "channels.json", channels.dump());
    NginxHosts hosts(root_);
    testkit::ScopedEnv cdn("MOLTRIX_CDN", hosts.cdn());
    ToolRun run = run_tool({install_dir_.string()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("67108865"), std::string::npos) << run.err;
  }
  EXPECT_FALSE(fs::exists(install_dir_ / "outside.bin"));
  EXPECT_FALSE(fs::exists(dir_ / "outside.bin"));
  EXPECT_FALSE(fs::exists(game_));
}

TEST_F(InstallEndToEnd, ASecondRunOnABusyFolderEndsAtOnceWithFileLocked) {
  generate(root_, "--size 2M --chunk-sizes 256K-256K");
  const Manifest build = published(root_);
  struct Case {
    const char* name;
    bool wrapped;  // the first run's wrapper is killed, its installer lives on
    std::vector<std::string> second;
  };
  const Case cases[] = {
      {"install beside install", false, {}},
      {"repair beside install", false, {"--repair"}},
      {"install beside the installer of a killed wrapper", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = dir_ / c.name;
    testkit::RootHost host(root_);
    testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
    // The build's last chunk is held until the second run is over, so the first is surely still running.
    const auto gate = hold_chunks(host, root_, {first_install_chunks(build).back()});
    testkit::ToolProcess first("moltrix-install", {dir.string()}, {.wrapped = c.wrapped});
    ASSERT_TRUE(first.read_until(downloaded(0)));
    if (c.wrapped) first.signal(SIGKILL);

    std::vector<std::string> args = c.second;
    args.push_back(dir.string());
    const ToolRun second = run_tool(args);
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(second.err.ends_with("\nfile-locked\n")) << second.err;
    EXPECT_NE(second.err.find(fmt::format("moltrix-install: install failed: file-locked: {}/stable: ", dir.string())),
              std::string::npos)
        << second.err;

    gate->open();
    const ToolRun ended = first.finish();
    EXPECT_EQ(ended.exit_code, c.wrapped ? -SIGKILL : 0) << ended.err;
    EXPECT_EQ(ended.report()["filesWritten"], build.files.size());
    const ToolRun after = run_tool({"--repair", dir.string()});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    EXPECT_EQ(after.report()["repaired"], 0);
    expect_installed(dir / "stable", build);
  }
}

TEST_F(InstallEndToEnd, AStopSignalKeepsEveryVerifiedChunkForTheNextRun) {
  generate(root_, "--size 2M --chunk-sizes 256K-256K --content random");
  const Manifest build = published(root_);
  const std::vector<Chunk> chunks = first_install_chunks(build);
  ASSERT_GT(chunks.size(), 4u);
  // The second half waits at the host, so the stop comes when exactly the rest is verified. With the first chunk
  // held too, the assembly waits for it and everything verified is still in memory; without, it is in files.
  const std::size_t half = chunks.size() / 2;
  struct Case {
    int sig;
    int exit_code;
    bool first_held;
  };
  for (const Case& c : {Case{SIGINT, 130, true}, Case{SIGTERM, 143, false}}) {
    SCOPED_TRACE(c.sig);
    std::vector<Chunk> held(chunks.begin() + half, chunks.end()), verified(chunks.begin(), chunks.begin() + half);
    if (c.first_held) {
      held.push_back(chunks.front());
      verified.erase(verified.begin());
    }
    const fs::path dir = dir_ / fmt::format("signal-{}", c.sig);
    testkit::RootHost host(root_);
    testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base());
    const auto gate = hold_chunks(host, root_, held);
    testkit::ToolProcess stopped("moltrix-install", {dir.string()});
    ASSERT_TRUE(stopped.read_until(downloaded(verified.size())));
    stopped.signal(c.sig);
    const ToolRun run = stopped.finish();
    gate->open();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_TRUE(run.err.ends_with("\ncancelled\n")) << run.err;

    const ToolRun resumed = run_tool({dir.string()});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(resumed.report()["chunksDownloaded"], held.size());
    for (const Chunk& v : verified) EXPECT_EQ(host.count(chunk_path(v.h)), 1) << v.h.hex();
    expect_installed(dir / "stable", build);
  }
}

TEST_F(InstallEndToEnd, AStopDuringTheDownloadEndsAtOnceWhileANameServerNeverAnswers) {
  testkit::NameServer names;
  if (!names.serving()) GTEST_SKIP() << "the name server needs port 53 (root)";
  generate(root_, "--size 2M --chunk-sizes 256K-256K");
  const Manifest build = published(root_);
  testkit::RootHost host(root_);
  // The second host's name is never answered: its probe, and every chunk asked of it, wait for its look-up.
  testkit::ScopedEnv cdn("MOLTRIX_CDN", host.base() + ",https://cdn.moltrix.test:8443");
  const auto gate = hold_chunks(host, root_, first_install_chunks(build));
  testkit::ToolProcess stopped("moltrix-install", {install_dir_.string()}, {.etc = names.etc()});
  ASSERT_TRUE(stopped.read_until(downloaded(0)));
  EXPECT_GT(names.queries(), 0);
  stopped.signal(SIGINT);
  const ToolRun run = stopped.finish();
  gate->open();
  EXPECT_EQ(run.exit_code, 130) << run.err;
  EXPECT_TRUE(run.err.ends_with("\ncancelled\n")) << run.err;
}

// Zstandard frame of a few bytes: any chunk served as this decodes, but not to its hash.
std::string wrong_frame() {
  const std::string raw = "not the chunk";
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 1));
  return out;
}

TEST_F(InstallEndToEnd, RefusingCorruptAndStallingHostsLeaveTheWorkToTheGoodOne) {
  generate(root_, "--size 8M");
  const Manifest build = published(root_);
  // A copy of the root whose every chunk decodes to other bytes.
  const fs::path corrupt = dir_ / "corrupt";
  fs::copy(root_, corrupt, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(corrupt / "chunks"))
    if (entry.is_regular_file()) testkit::write_text(entry.path(), wrong_frame());
  NginxHosts good(root_), bad(corrupt);
  // A host that sends a few bytes of every body and then nothing.
  testkit::HttpsServer stalling;
  stalling.handle([](const testkit::SeenRequest&) {
    return testkit::Reply{.body = "xyz", .hold = std::make_shared<testkit::Gate>(), .hold_at = 1};
  });
  std::string refusing;
  {
    testkit::HttpsServer gone;
    refusing = gone.url("");
  }
  testkit::LogCapture log;
  net::HostHealth health;
  const auto client = net::download_client();
  const Installer installer{{.root = game_},
                            {.hosts = {refusing, bad.bases()[0], stalling.url(""), good.bases()[0]},
                             .chunk_client = std::make_shared<net::Client>(*client),
                             .control = std::make_shared<Control>()}};
  const install::RunSettings settings{
      .fetch = {.answer_stall = 2s, .body_stall = 300ms, .round_delay = 10ms, .health = &health}};

  auto stats = install::run_install(
      installer, build, [](const Progress&) {}, settings);
  ASSERT_TRUE(stats) << stats.error().render();
  expect_installed(game_, build);
  EXPECT_TRUE(health.is_cooled_down(refusing));
  EXPECT_TRUE(health.is_cooled_down(stalling.url("")));
  EXPECT_FALSE(health.is_cooled_down(bad.bases()[0]));
  EXPECT_TRUE(log.contains(fmt::format("from {} (round 1): hash-mismatch", bad.bases()[0])));
  EXPECT_TRUE(log.contains("stall: no byte in 0.3 s after 1 bytes"));
}

// Every installed file with its mode and digest, by path under `game`, leaving out the state folder.
std::map<std::string, std::pair<fs::perms, std::string>> tree_of(const fs::path& game) {
  std::map<std::string, std::pair<fs::perms, std::string>> tree;
  for (auto it = fs::recursive_directory_iterator(game); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == install::state_dir(game)) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().lexically_relative(game).string();
    tree[name] = {it->symlink_status().permissions(), it->is_regular_file() ? sha256_hex(*read_file(it->path())) : ""};
  }
  return tree;
}

// One build installed with every chunk handed over in memory, and again with every chunk going through the disk
// (staged, or decoded straight into its file): the trees are the same, byte for byte, and both verify.
TEST_F(InstallEndToEnd, MemoryAndDiskHandoversInstallTheSameBytes) {
  generate(root_, "--size 80M");
  NginxHosts hosts(root_, 2);
  const Manifest build = published(root_);
  const auto client = net::download_client();
  struct Road {
    const char* name;
    install::Handovers handovers;
  };
  const Road roads[] = {{"memory", {.memory_cap = UINT64_MAX, .streamed_chunk = kChunkLimit}},
                        {"disk", {.memory_cap = 0, .streamed_chunk = 0}}};
  std::vector<std::map<std::string, std::pair<fs::perms, std::string>>> trees;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    net::HostHealth health;
    const Installer installer{{.root = dir_ / road.name / "stable"},
                              {.hosts = hosts.bases(),
                               .chunk_client = std::make_shared<net::Client>(*client),
                               .control = std::make_shared<Control>()}};
    const auto stats = install::run_install(installer, build, [](const Progress&) {},
                                            {.fetch = {.health = &health}, .handovers = road.handovers});
    ASSERT_TRUE(stats) << stats.error().render();
    std::atomic<std::uint64_t> bytes{0}, files{0};
    const auto verified = install::verify_files(installer, *installer.control, build, bytes, files);
    ASSERT_TRUE(verified) << verified.error().render();
    EXPECT_TRUE(verified->failed.empty()) << testing::PrintToString(verified->failed);
    trees.push_back(tree_of(installer.root));
  }
  EXPECT_EQ(trees[0].size(), trees[1].size());
  EXPECT_TRUE(trees[0] == trees[1]);
  expect_installed(dir_ / "disk" / "stable", build);
}

}  // namespace
}  // namespace cv
