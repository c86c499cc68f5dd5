#pragma once
// The file assembly of an install run: each file to assemble is written chunk by chunk into its partly
// assembled copy in the staging folder, checked whole against the manifest, given its mode, renamed into place
// and journaled. A partly assembled copy keeps its verified leading chunks for the next attempt.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "error.hpp"
#include "install/file_mode.hpp"
#include "install/index.hpp"
#include "install/installer.hpp"
#include "install/plan.hpp"
#include "install/ready.hpp"
#include "manifest.hpp"

namespace cv::install {

// Fetches a chunk that no other source provides, decoded and checked; the run passes the blocking chunk fetch.
using OwnFetch = std::function<Result<Bytes>(const Chunk&)>;

// What the assembly shares with the rest of the run.
struct ApplyShared {
  Ready& ready;
  // The chunks the run's downloads are fetching; the assembly waits in the store for these.
  const std::unordered_set<Sha256Digest>& planned;
  std::atomic<std::uint64_t>& done_bytes;
  std::atomic<std::uint64_t>& done_files;
  OwnFetch fetch;  // called from every assembly thread
  // Chunks the downloads may write straight into their file. Such a file had no partly assembled copy when the
  // run began, so it is not resumed: what is in it was written by this run.
  const std::unordered_map<Sha256Digest, InPlace>& in_place;
  // Files assembled at once. Each file's chunks are still written in order, and the outcome is as if the
  // files were built one after the other, except which of them are already placed when one fails.
  std::size_t threads = 1;
  Chmod chmod = ::fchmod;  // tests give the answers of file systems that keep no modes
};

// Assembly threads for this machine: hashing and writing the files keeps a few cores busy beside the downloads.
std::size_t assembly_threads();

struct ApplyStats {
  std::uint64_t files_written = 0;
  std::uint64_t chunks_reused = 0;  // taken from files already on disk
  // Fetched by the assembly itself, once per file that needed them: no other source had them intact.
  std::uint64_t chunks_fetched = 0;
  std::uint64_t bytes_fetched = 0;  // their stored sizes
  // Files of the installed build that stood where a new file or folder must go.
  std::uint64_t files_deleted = 0;
  std::vector<std::pair<std::string, IndexEntry>> placed;  // the journal's lines, for the index at the run's end
};

// Assembles the manifest's files at the plan's `file_indices`, taken in that order by `shared.threads` threads,
// starting from the plan's chunk sources and replacing its stale files where they are in the way. Blocking;
// meant for a thread of its own beside the downloads; an error is the one of the earliest failed file. Errors:
// "cancelled", "hash-mismatch", "chunk of {path}: {cause}", "file-locked: {target}: {cause}" or the operating system's
// error.
Result<ApplyStats> apply_files(const Installer& installer, const Manifest& manifest, const InstallPlan& plan,
                               ApplyShared& shared);

}  // namespace cv::install
