// The test-build generator's roots read back with the launcher's own readers and decoders.

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "build_hosts.hpp"
#include "channels.hpp"
#include "chunk.hpp"
#include "digest.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "news.hpp"

namespace cv {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Runs the generator on `root` and parses what it prints as the summary. Four threads are always
// used, so the same-bytes test also covers output made in parallel.
json::Sorted genbuild(const fs::path& root, const std::string& args) {
  return json::Sorted::parse(testkit::run_genbuild(root, "--threads 4 " + args));
}

std::string read(const fs::path& path) { return read_file(path).value(); }

// A chunk is stored under the hex text of its hash, in a folder named by the first two digits: a
// hash that starts with "ab12" lies in chunks/ab.
std::string chunk_file(const fs::path& root, const Chunk& chunk) {
  const std::string h = chunk.h.hex();
  return read(root / "chunks" / h.substr(0, 2) / (h + ".zst"));
}

Manifest load_manifest(const fs::path& root, const std::string& channel, const std::string& platform) {
  auto manifest = Manifest::parse(read(root / channel / platform / "current.json"));
  EXPECT_TRUE(manifest) << manifest.error().render();
  // An EXPECT does not stop the test, so a manifest that fails to parse is returned as an empty
  // one and the caller's own checks fail in turn.
  return manifest.value_or(Manifest{});
}

// Every file assembled from its decoded chunks matches its size and digest.
void expect_files_assemble(const fs::path& root, const Manifest& manifest) {
  // Follows the path of an install: read the stored chunk, decode it against its hash and size,
  // append it, and compare the whole. The order of the chunks in the manifest is the order of the
  // bytes in the file.
  for (const FileEntry& file : manifest.files) {
    std::string content;
    for (const Chunk& chunk : file.chunks) {
      const std::string stored = chunk_file(root, chunk);
      // z is the size as stored, compressed; s, passed to the decoder below, is the size after
      // decoding.
      EXPECT_EQ(stored.size(), chunk.z) << file.path;
      auto raw = decode_chunk(stored, chunk.h, chunk.s);
      // Leaves only this function, since appending a failed chunk is impossible; the calling test
      // goes on.
      ASSERT_TRUE(raw) << file.path << ": " << raw.error().render();
      content += *raw;
    }
    EXPECT_EQ(content.size(), file.size) << file.path;
    EXPECT_EQ(Sha256Digest::of(content), file.sha256) << file.path;
  }
}

// The map points into manifest.files, so the manifest must outlive it and stay unchanged, and a
// temporary must not be passed.
std::map<std::string, const FileEntry*> by_path(const Manifest& manifest) {
  std::map<std::string, const FileEntry*> out;
  for (const auto& file : manifest.files) out[file.path] = &file;
  return out;
}

TEST(GenBuild, RootReadsBackThroughTheLauncherReaders) {
  TempDir root;
  const auto summary = genbuild(root.path(),
                                "--seed 7 --size 3M --channel stable --platform linux-x86_64 "
                                "--platform macos-universal");
  // 3M means 3 * 2^20 = 3145728 bytes.
  EXPECT_EQ(summary["bytes"], 3u << 20);

  auto index = ChannelIndex::parse(read(root / "channels.json"));
  ASSERT_TRUE(index) << index.error().render();
  ASSERT_EQ(index->channels.size(), 1u);
  for (const std::string platform : {"linux-x86_64", "macos-universal"}) {
    const ChannelEntry* entry = index->entry("stable", platform);
    ASSERT_NE(entry, nullptr) << platform;
    const std::string text = read(root / "stable" / platform / "current.json");
    // The index holds the digest of the manifest file exactly as stored, so the raw text is hashed
    // and not a parsed and rewritten form.
    EXPECT_EQ(sha256_hex(text), entry->manifest_sha256);
    // The compressed copy has to decode to the very same bytes, or the digest in the index would
    // fit only one of the two.
    EXPECT_EQ(decode_zstd_bounded(read(root / "stable" / platform / "current.json.zst"), kChunkLimit).value(), text);
    const Manifest manifest = load_manifest(root.path(), "stable", platform);
    EXPECT_EQ(manifest.game, "moltrix");
    EXPECT_EQ(manifest.channel, "stable");
    EXPECT_EQ(manifest.platform, platform);
    EXPECT_EQ(manifest.version, entry->version);
    EXPECT_EQ(entry->size, 3u << 20);
  }

  const Manifest manifest = load_manifest(root.path(), "stable", "linux-x86_64");
  expect_files_assemble(root.path(), manifest);
  const auto files = by_path(manifest);
  EXPECT_TRUE(files.at(manifest.exe)->exec);
  // An empty file comes in two forms, with no chunk at all or with one chunk of size 0, and
  // readers have to accept both.
  EXPECT_TRUE(files.at("config/empty.cfg")->chunks.empty());
  ASSERT_EQ(files.at("config/empty-chunk.cfg")->chunks.size(), 1u);
  EXPECT_EQ(files.at("config/empty-chunk.cfg")->chunks[0].s, 0u);
  const auto& repeat = files.at("data/repeat.bin")->chunks;
  // The same chunk appears twice within this file and again at the start of data/shared.bin, so
  // one stored chunk serves several places.
  EXPECT_EQ(repeat[0].h, repeat[2].h);
  EXPECT_EQ(files.at("data/shared.bin")->chunks[0].h, repeat[0].h);

  auto news = parse_news(read(root / "news.json"));
  ASSERT_TRUE(news) << news.error().render();
  EXPECT_GT(news->size(), 5u);
  for (const NewsItem& item : *news) {
    // An image is optional; an empty name would make the path below the root folder itself.
    if (item.image.empty()) continue;
    EXPECT_TRUE(safe_rel_path(item.image)) << item.image;
    EXPECT_TRUE(read(root / item.image).starts_with("\x89PNG\r\n\x1a\n")) << item.image;
  }
  auto live = LiveInfo::parse(read(root / "live.json"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->seasons.size(), 2u);
  EXPECT_EQ(live->events.size(), 1u);
}

TEST(GenBuild, SameSeedSameBytes) {
  TempDir a, b;
  genbuild(a.path(), "--seed 3 --size 2M --content mixed");
  genbuild(b.path(), "--seed 3 --size 2M --content mixed");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(a.path())) {
    if (!entry.is_regular_file()) continue;
    const fs::path rel = fs::relative(entry.path(), a.path());
    names.insert(rel.string());
    EXPECT_EQ(read(entry.path()), read(b / rel.string())) << rel;
  }
  // Without this an empty output folder would pass, since the loop would have nothing to compare.
  EXPECT_GT(names.size(), 20u);
}

TEST(GenBuild, SecondBuildChangesAddsRemovesAndTurnsAFileIntoAFolder) {
  TempDir root;
  genbuild(root.path(), "--seed 5 --size 6M --channel stable --platform linux-x86_64");
  const Manifest first = load_manifest(root.path(), "stable", "linux-x86_64");
  // Builds into the same root and replaces current.json, so the first manifest has to be loaded
  // before this call.
  genbuild(root.path(), "--seed 5 --size 6M --build 2 --channel stable --platform linux-x86_64");
  const Manifest second = load_manifest(root.path(), "stable", "linux-x86_64");
  EXPECT_EQ(first.version, "1.0.0");
  EXPECT_EQ(second.version, "1.1.0");
  EXPECT_GT(second.created, first.created);

  const auto before = by_path(first);
  const auto after = by_path(second);
  EXPECT_TRUE(before.contains("data/old.pck") && !after.contains("data/old.pck"));
  EXPECT_TRUE(!before.contains("data/new.pck") && after.contains("data/new.pck"));
  // The name is a file in the first build and a folder in the second, so an update has to remove
  // the file before it can create what lies below.
  EXPECT_TRUE(before.contains("data/levels") && !after.contains("data/levels"));
  EXPECT_TRUE(after.contains("data/levels/level-01.dat"));
  EXPECT_NE(before.at("README.txt")->sha256, after.at("README.txt")->sha256);
  EXPECT_NE(before.at("data/pack-00.pck")->sha256, after.at("data/pack-00.pck")->sha256);
  // The file changed but its first chunk did not, so an update can reuse that part.
  EXPECT_EQ(before.at("data/pack-00.pck")->chunks.front(), after.at("data/pack-00.pck")->chunks.front());
  EXPECT_EQ(before.at("data/repeat.bin")->sha256, after.at("data/repeat.bin")->sha256);
  // Both builds stay complete in the shared root.
  expect_files_assemble(root.path(), first);
  expect_files_assemble(root.path(), second);
}

TEST(GenBuild, FaultVariants) {
  TempDir root;
  const auto summary = genbuild(root.path(),
                                "--size 1M --channel stable --platform linux-x86_64 "
                                "--fault corrupt-chunk --fault truncated-chunk --fault bomb "
                                "--fault wrong-game");
  const Manifest manifest = load_manifest(root.path(), "stable", "linux-x86_64");
  // The wrong game name does not stop the manifest from parsing, so comparing the name is left to
  // the code that uses it.
  EXPECT_EQ(manifest.game, "cindervox");
  std::map<std::string, Chunk> chunks;
  for (const auto& file : manifest.files)
    for (const auto& chunk : file.chunks) chunks[chunk.h.hex()] = chunk;
  std::map<std::string, std::string> outcome;
  for (const auto& fault : summary["faults"]) {
    const std::string h = fault["chunk"];
    // A fault that damages no chunk has an empty name here, and looking that up would make at()
    // throw.
    if (h.empty()) continue;
    const Chunk& chunk = chunks.at(h);
    // Decodes with the hash and size from the manifest, as an install would, so the outcome is the
    // error a user's launcher meets.
    auto decoded = decode_chunk(chunk_file(root.path(), chunk), chunk.h, chunk.s);
    outcome[fault["fault"]] = decoded ? "ok" : decoded.error().render();
  }
  // The truncated chunk fails as a broken frame, before there is any whole content to hash. The
  // other two are reported as a wrong hash.
  EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"corrupt-chunk", "hash-mismatch"},
                                                         {"truncated-chunk", "incomplete frame"},
                                                         {"bomb", "hash-mismatch"}}));

  // Needs a root of its own: one unsafe path makes the parser refuse the whole manifest, and the
  // faults above need one that can be read.
  TempDir unsafe;
  genbuild(unsafe.path(), "--size 1M --channel stable --platform linux-x86_64 --fault unsafe-path");
  auto refused = Manifest::parse(read(unsafe / "stable/linux-x86_64/current.json"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().render(), "unsafe path in manifest: ../outside.bin");
}

}  // namespace
}  // namespace cv
