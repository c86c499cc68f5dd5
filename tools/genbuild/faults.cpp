/*
 * Damages a test build in two stages. apply_plan_faults works on the plan before its files are
 * made, so an added file goes through the chunk store like the others. apply_chunk_faults works
 * afterwards, on the finished entries and the chunk files under the root, and overwrites selected
 * files with what damaged returns. It needs entries and plan in the same order, because a position
 * found in one is used in the other. Both report what they touched.
 */
#include "faults.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <unordered_map>

#include "fs.hpp"
#include "store.hpp"

namespace cv::genbuild {
namespace {

// Serves the lookups in both directions and the list of names, so a new fault needs its row here.
constexpr std::pair<Fault, std::string_view> kNames[] = {
    {Fault::corrupt_chunk, "corrupt-chunk"}, {Fault::truncated_chunk, "truncated-chunk"}, {Fault::bomb, "bomb"},
    {Fault::wrong_game, "wrong-game"},       {Fault::unsafe_path, "unsafe-path"},
};

constexpr std::uint64_t kBombBytes = 1ull << 30;

// A frame of zeros without a declared size, as a stream writer makes it: a few dozen kilobytes.
Result<std::string> bomb_frame() {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  std::size_t status = 0;
  // 1024 rounds feed 1 MiB each, and one more, with fed equal to kBombBytes, feeds nothing and
  // closes the frame. The total must therefore stay a multiple of the buffer, or that last round
  // is never met.
  for (std::uint64_t fed = 0; fed <= kBombBytes && !ZSTD_isError(status); fed += zeros.size()) {
    const bool last = fed == kBombBytes;
    ZSTD_inBuffer in{zeros.data(), last ? 0 : zeros.size(), 0};
    // One call may fill the output buffer before it is done. While feeding, the loop runs until
    // the input is used up; when ending, until zstd reports 0 bytes left to flush.
    do {
      ZSTD_outBuffer ob{buffer.data(), buffer.size(), 0};
      status = ZSTD_compressStream2(cctx, &ob, &in, last ? ZSTD_e_end : ZSTD_e_continue);
      out.append(buffer.data(), ob.pos);
    } while (!ZSTD_isError(status) && (last ? status != 0 : in.pos < in.size));
  }
  ZSTD_freeCCtx(cctx);
  if (ZSTD_isError(status)) return fail("zstd: {}", ZSTD_getErrorName(status));
  return out;
}

struct Target {
  std::size_t file;
  std::size_t chunk;
};

// Chunks with content that occur once in the build, in file order, executables left alone.
std::vector<Target> lone_chunks(const std::vector<FileEntry>& entries) {
  // Counts repeats within a file and uses in executables too. The chunk that data/repeat.bin holds
  // twice and data/shared.bin once counts 3, so only the middle chunk of repeat.bin qualifies.
  std::unordered_map<Sha256Digest, int> uses;
  for (const auto& file : entries)
    for (const auto& chunk : file.chunks) ++uses[chunk.h];
  std::vector<Target> targets;
  for (std::size_t f = 0; f < entries.size(); ++f)
    for (std::size_t c = 0; c < entries[f].chunks.size(); ++c)
      if (!entries[f].exec && entries[f].chunks[c].s > 0 && uses[entries[f].chunks[c].h] == 1)
        targets.push_back({f, c});
  return targets;
}

// The stored bytes that replace the chunk's file.
Result<std::string> damaged(Fault fault, const ChunkSpec& spec, const std::filesystem::path& file, int level) {
  switch (fault) {
    case Fault::corrupt_chunk: {
      std::string raw;
      materialize(spec, raw);
      // Flipping all bits is sure to change the byte. The index is valid because lone_chunks
      // leaves out empty chunks.
      raw[raw.size() / 2] = static_cast<char>(raw[raw.size() / 2] ^ 0xff);
      return compress(raw, level);
    }
    case Fault::truncated_chunk: {
      auto stored = CV_TRY(read_file(file));
      stored.resize(stored.size() / 2);
      return stored;
    }
    default:
      return bomb_frame();
  }
}

}  // namespace

std::optional<Fault> fault_named(std::string_view name) {
  for (const auto& [fault, text] : kNames)
    if (text == name) return fault;
  return std::nullopt;
}

std::string_view fault_name(Fault fault) {
  for (const auto& [f, text] : kNames)
    if (f == fault) return text;
  return "";
}

std::string fault_names() {
  std::string out;
  for (const auto& [fault, text] : kNames) out += (out.empty() ? "" : ", ") + std::string(text);
  return out;
}

std::vector<FaultReport> apply_plan_faults(const std::set<Fault>& faults, BuildPlan& plan) {
  std::vector<FaultReport> reports;
  if (faults.contains(Fault::unsafe_path)) {
    FileSpec outside{"../outside.bin", false, {ChunkSpec{}}};
    outside.chunks[0].literal = "written outside the install folder\n";
    // The declared size must match the literal, since the manifest entry takes its sizes from the
    // plan and not from the bytes made.
    outside.chunks[0].size = outside.chunks[0].literal->size();
    plan.files.push_back(outside);
    reports.push_back({Fault::unsafe_path, outside.path, ""});
  }
  // Leaves the plan as it is and only adds the report.
  if (faults.contains(Fault::wrong_game)) reports.push_back({Fault::wrong_game, "", ""});
  return reports;
}

Result<std::vector<FaultReport>> apply_chunk_faults(const std::set<Fault>& faults, const BuildPlan& plan,
                                                    std::vector<FileEntry>& entries, const std::filesystem::path& root,
                                                    int level) {
  const std::vector<Target> targets = lone_chunks(entries);
  std::vector<FaultReport> reports;
  const Fault order[] = {Fault::corrupt_chunk, Fault::truncated_chunk, Fault::bomb};
  // The fault's place in this list picks the target, whichever others were requested: a bomb alone
  // still takes the third lone chunk and needs a build that has three.
  for (std::size_t i = 0; i < std::size(order); ++i) {
    if (!faults.contains(order[i])) continue;
    if (i >= targets.size()) return fail("the build is too small for the fault {}", fault_name(order[i]));
    const auto [f, c] = targets[i];
    Chunk& chunk = entries[f].chunks[c];
    const std::filesystem::path file = chunk_path(root, chunk.h);
    const auto bytes = CV_TRY(damaged(order[i], plan.files[f].chunks[c], file, level));
    // The file keeps the name of the original digest, and chunk.h stays too, so the entry goes on
    // pointing at the damaged bytes.
    CV_TRY(write_whole(file, bytes));
    if (order[i] != Fault::truncated_chunk) chunk.z = bytes.size();
    reports.push_back({order[i], entries[f].path, chunk.h.hex()});
  }
  return reports;
}

}  // namespace cv::genbuild
