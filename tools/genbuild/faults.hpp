#pragma once
// Broken variants of a test build, for the tests of everything that must refuse them.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "manifest.hpp"
#include "plan.hpp"

namespace cv::genbuild {

enum class Fault {
  corrupt_chunk,    // a chunk that decodes to the right length but other bytes
  truncated_chunk,  // a chunk file cut in half; the manifest keeps its full stored size
  bomb,             // a chunk file that decodes to a gigabyte of zeros
  wrong_game,       // the manifest names another product
  unsafe_path,      // the manifest names a file outside the install folder
};

std::optional<Fault> fault_named(std::string_view name);
std::string_view fault_name(Fault fault);
// "corrupt-chunk, truncated-chunk, ..." for the usage text.
std::string fault_names();

struct FaultReport {
  Fault fault;
  std::string path;   // the file concerned
  std::string chunk;  // the chunk concerned, if any
};

// Faults that change the build's layout: an unsafe path adds a file "../outside.bin".
std::vector<FaultReport> apply_plan_faults(const std::set<Fault>& faults, BuildPlan& plan);

// Faults that damage stored chunks. Each hits a chunk that occurs only once in the build, so nothing else breaks:
// the first such chunk of a non-executable file is corrupted, the second truncated, the third made a bomb. The
// entries' stored sizes follow the files, except for the truncated chunk.
Result<std::vector<FaultReport>> apply_chunk_faults(const std::set<Fault>& faults, const BuildPlan& plan,
                                                    std::vector<FileEntry>& entries, const std::filesystem::path& root,
                                                    int level);

}  // namespace cv::genbuild
