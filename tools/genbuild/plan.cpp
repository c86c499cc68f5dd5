#include "plan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>

namespace cv::genbuild {
namespace {

// Chunk sizes of the pack files, taken in turn: small builds meet the small ones.
constexpr std::uint64_t kPackChunkSizes[] = {256ull << 10, 1ull << 20, 4ull << 20, 16ull << 20, 64ull << 20};
constexpr Kind kPackKinds[] = {Kind::mixed, Kind::random, Kind::compressible};

// Content streams: each file draws its keys from its own number.
enum Stream : std::uint64_t {
  kLevels = 1,
  kOldPack,
  kRepeatA,
  kRepeatB,
  kLevel1,
  kLevel2,
  kNewPack,
  kPackLayout,
  kPacks
};

ChunkSpec literal_chunk(std::string text) {
  ChunkSpec chunk;
  chunk.size = text.size();
  chunk.literal = std::move(text);
  return chunk;
}

ChunkSpec generated_chunk(std::uint64_t seed, std::uint64_t stream, std::uint64_t index, std::uint64_t size,
                          Kind kind) {
  return ChunkSpec{derive_key(seed, stream, index), size, kind, std::nullopt};
}

// A file of `size` bytes cut into chunks of `chunk_size`, the last one shorter.
FileSpec generated_file(std::string path, std::uint64_t seed, std::uint64_t stream, std::uint64_t size,
                        std::uint64_t chunk_size, Kind kind) {
  FileSpec file{std::move(path), false, {}};
  for (std::uint64_t offset = 0, index = 0; offset < size; offset += chunk_size, ++index)
    file.chunks.push_back(generated_chunk(seed, stream, index, std::min(chunk_size, size - offset), kind));
  return file;
}

// The version is padded to a fixed width so that both builds of a pair have equally long small files and thus
// the same pack files.
std::string game_script(const std::string& version) {
  return fmt::format("#!/bin/sh\n# MOLTRIX {:<16} stand-in game: runs a moment and ends cleanly.\nsleep 3\nexit 0\n",
                     version);
}

std::string readme(const std::string& version) {
  return fmt::format("MOLTRIX {:<16}\n\nTest build made by moltrix-genbuild. Every byte follows from its seed.\n",
                     version);
}

std::vector<FileSpec> fixed_files(const PlanOptions& o) {
  const std::uint64_t s = o.seed;
  FileSpec repeat{"data/repeat.bin", false, {}};
  const ChunkSpec a = generated_chunk(s, kRepeatA, 0, 64 << 10, Kind::random);
  const ChunkSpec b = generated_chunk(s, kRepeatB, 0, 64 << 10, Kind::compressible);
  repeat.chunks = {a, b, a};
  std::vector<FileSpec> files = {
      FileSpec{"moltrix", true, {literal_chunk(game_script(o.version))}},
      FileSpec{"README.txt", false, {literal_chunk(readme(o.version))}},
      FileSpec{"config/empty.cfg", false, {}},
      FileSpec{"config/empty-chunk.cfg", false, {literal_chunk("")}},
      repeat,
      FileSpec{"data/shared.bin", false, {a}},
  };
  if (o.build == 1) {
    files.push_back(generated_file("data/levels", s, kLevels, 4 << 10, 4 << 10, Kind::compressible));
    files.push_back(generated_file("data/old.pck", s, kOldPack, 16 << 10, 16 << 10, Kind::random));
  } else {
    files.push_back(generated_file("data/levels/level-01.dat", s, kLevel1, 8 << 10, 8 << 10, Kind::compressible));
    files.push_back(generated_file("data/levels/level-02.dat", s, kLevel2, 12 << 10, 12 << 10, Kind::mixed));
    files.push_back(generated_file("data/new.pck", s, kNewPack, 1 << 20, 256 << 10, Kind::random));
  }
  return files;
}

// The chunk size and length of pack file `k` out of `remaining` bytes. The built-in sizes are powers of two, as
// real builds cut them, and each such pack holds at least one whole chunk before its shorter last one.
std::pair<std::uint64_t, std::uint64_t> pack_layout(const PlanOptions& o, std::uint64_t k, Kind kind,
                                                    std::uint64_t remaining, Rng& rng) {
  // Random bytes grow a little in Zstandard; their chunks stay short enough to be stored within the limit.
  if (o.chunk_sizes) {
    const auto [low, high] = *o.chunk_sizes;
    const std::uint64_t chunk_size =
        std::min(low + rng.below(high - low + 1), kind == Kind::random ? kChunkLimit - (64 << 10) : kChunkLimit);
    const std::uint64_t count = 1 + rng.below(o.pack_chunks);
    return {chunk_size, std::min(remaining, chunk_size * (count - 1) + 1 + rng.below(chunk_size))};
  }
  const std::uint64_t chunk_size = std::min({kPackChunkSizes[k % std::size(kPackChunkSizes)],
                                             kind == Kind::random ? kChunkLimit / 2 : kChunkLimit,
                                             std::bit_floor(remaining)});
  const std::uint64_t count = 1 + rng.below(o.pack_chunks);
  return {chunk_size, std::min(remaining, chunk_size * count + rng.below(chunk_size))};
}

// Pack files for `remaining` bytes, each of one to `pack_chunks` chunks of its turn's size and a shorter last one.
std::vector<FileSpec> pack_files(const PlanOptions& o, std::uint64_t remaining) {
  Rng rng(derive_key(o.seed, kPackLayout));
  std::vector<FileSpec> files;
  for (std::uint64_t k = 0; remaining > 0; ++k) {
    const Kind kind = o.kind.value_or(kPackKinds[k % std::size(kPackKinds)]);
    const auto [chunk_size, size] = pack_layout(o, k, kind, remaining, rng);
    files.push_back(generated_file(fmt::format("data/pack-{:02}.pck", k), o.seed, kPacks + k, size, chunk_size, kind));
    remaining -= size;
  }
  return files;
}

// Build 2 changes the middle chunk of the first pack file.
void change_first_pack(const PlanOptions& o, std::vector<FileSpec>& packs) {
  if (packs.empty()) return;
  ChunkSpec& chunk = packs.front().chunks[packs.front().chunks.size() / 2];
  chunk.key = derive_key(o.seed, chunk.key, 2);
}

}  // namespace

std::uint64_t FileSpec::size() const {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size;
  return total;
}

std::uint64_t BuildPlan::size() const {
  std::uint64_t total = 0;
  for (const auto& file : files) total += file.size();
  return total;
}

BuildPlan plan_build(const PlanOptions& o) {
  BuildPlan plan;
  plan.version = o.version;
  plan.exe = "moltrix";
  plan.notes = Notes{o.version,
                     {"new: a test build of the stand-in game", "balance: nothing to balance", "fix: nothing to fix"},
                     fmt::format("https://moltrix.example/notes/{}", o.version)};
  plan.files = fixed_files(o);
  // Pack files fill build 1 to the requested size; build 2 keeps build 1's packs so that most chunks carry over.
  PlanOptions first = o;
  first.build = 1;
  const std::uint64_t fixed = BuildPlan{"", "", {}, fixed_files(first)}.size();
  auto packs = pack_files(o, o.size > fixed ? o.size - fixed : 0);
  if (o.build == 2) change_first_pack(o, packs);
  std::move(packs.begin(), packs.end(), std::back_inserter(plan.files));
  return plan;
}

void materialize(const ChunkSpec& chunk, std::string& out) {
  if (chunk.literal)
    out.assign(*chunk.literal);
  else
    fill(out, chunk.key, chunk.size, chunk.kind);
}

}  // namespace cv::genbuild
