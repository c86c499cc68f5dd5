#pragma once
// The chunk store of a build host's document root: chunks/{h[0..2]}/{h}.zst, written by all processors at once.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "manifest.hpp"
#include "plan.hpp"

namespace cv::genbuild {

struct StoreOptions {
  int level = 1;  // Zstandard level; low levels keep gigabyte builds quick
  unsigned threads = 1;
};

// Makes every file of the plan: its chunks are written (each distinct chunk once) and its manifest entry (size,
// SHA-256, chunk list) comes back in plan order.
Result<std::vector<FileEntry>> write_chunks(const BuildPlan& plan, const std::filesystem::path& root,
                                            const StoreOptions& options);

// Where a chunk lies under the root.
std::filesystem::path chunk_path(const std::filesystem::path& root, const Sha256Digest& h);

// Zstandard at the given level with the content size recorded.
Result<std::string> compress(std::string_view raw, int level);

// Writes a file through a temporary beside it, making its folder first.
Status write_whole(const std::filesystem::path& path, std::string_view bytes);

}  // namespace cv::genbuild
