#pragma once
// The install plan: which files of a build must be assembled, which chunks must be downloaded for them, and
// whether that is a first install, an update or nothing. Made from metadata alone (index, installed manifest,
// staged chunks, sizes of partly assembled files), so the state snapshot can afford one on every request.
//
// Staging folder ".cvl/staging" of the install root: "chunks/{h}" holds a downloaded chunk's raw bytes (written
// as "{h}.part", then renamed), "chunks/{h}.held" the stored bytes an unfinished download of it received;
// "files/{sha256}.part" holds a file being assembled, whose leading whole chunks survive an interruption.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "install/folder.hpp"
#include "install/index.hpp"
#include "json.hpp"
#include "manifest.hpp"

namespace cv {

// Where a chunk's raw bytes already lie on disk. A promise, not a guarantee: the reader checks them.
struct ChunkSource {
  std::filesystem::path path;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool operator==(const ChunkSource&) const = default;
};

// Chunk hash to its first known source.
using ChunkSources = std::unordered_map<Sha256Digest, ChunkSource>;

struct InstallPlan {
  std::string kind;                       // "install", "update" or "none"
  std::vector<std::size_t> file_indices;  // files to assemble, ascending indices into the manifest's files
  std::vector<Chunk> downloads;           // each hash once, in order of first occurrence
  std::uint64_t files = 0;                // file_indices.size()
  std::uint64_t total_files = 0;          // files of the manifest
  std::uint64_t bytes = 0;                // sum of z over downloads
  std::uint64_t raw_bytes = 0;            // sum of s over downloads
  // Chunks of the files to assemble found on disk: in current files of the installed build, then of the new one,
  // then as leading whole chunks of partly assembled files; within each, the first file in manifest order and the
  // first position.
  ChunkSources sources;
  // Paths the installed build lists and this one does not, then the files earlier runs placed that neither lists,
  // while they are still as placed.
  std::vector<std::string> stale;
  bool recorded = false;   // installed.json already holds this very manifest
  LoadedIndex index{};     // what the plan was made from; the run's end saves it with what it placed
  std::uint64_t held = 0;  // stored bytes of downloads that earlier fetches kept (held.hpp)
  // Stored bytes of what earlier runs already brought of the chunks this build adds to the installed one: `held`,
  // and the chunks that lie on disk (in files placed, staged or partly assembled) and so are not downloaded.
  std::uint64_t kept = 0;
};

// Name stem of a partly assembled file (the file's sha256) to its length.
using PartialFiles = std::unordered_map<std::string, std::uint64_t>;

namespace install {

std::filesystem::path staging_dir(const std::filesystem::path& root);
std::filesystem::path staging_chunks_dir(const std::filesystem::path& root);
std::filesystem::path staging_files_dir(const std::filesystem::path& root);

// Indices of the manifest's files that the index does not vouch for, ascending.
std::vector<std::size_t> files_to_fetch(const std::filesystem::path& root, const Manifest& manifest,
                                        const InstallIndex& index);

// The ".part" entries of a staging files folder by stem, with their lengths (links not followed, no check that
// they are regular files). Fails only when the folder cannot be listed.
Result<PartialFiles> partial_files(const std::filesystem::path& folder);

// The partly assembled copy of a file. Files with equal content share it.
std::filesystem::path staging_file(const InstallFolder& folder, const FileEntry& file);

// Paths the installed build lists and the new one does not, in the installed build's order.
std::vector<std::string> stale_files(const Manifest& installed, const Manifest& manifest);

// The file-system path of a manifest path (accepted by safe_rel_path) under the root, piece by piece.
std::filesystem::path native(const std::filesystem::path& root, std::string_view manifest_path);

// {"bytes","files","kind","rawBytes","totalFiles"} for the state snapshot.
json::Sorted plan_to_value(const InstallPlan& plan);

}  // namespace install
}  // namespace cv
