#pragma once
// The install run: brings one install folder to the state a build manifest describes. It plans, checks free
// space, downloads the missing chunks from several build hosts in parallel while two to four assembly threads
// consume them, then removes stale files, saves the index and the installed manifest and drops its staging
// folder. Nothing is rolled back on failure: the next run resumes from what is left.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

#include "error.hpp"
#include "install/control.hpp"
#include "install/download.hpp"
#include "install/index.hpp"
#include "install/installer.hpp"
#include "install/ready.hpp"
#include "json.hpp"
#include "manifest.hpp"

namespace cv::install {

struct InstallStats {
  std::uint64_t files_written = 0;
  std::uint64_t chunks_downloaded = 0;  // the plan's downloads and the chunks the assembly fetched itself
  std::uint64_t bytes_downloaded = 0;   // their stored sizes
  std::uint64_t chunks_reused = 0;      // taken from files already on disk
  std::uint64_t files_deleted = 0;      // stale files removed
  bool operator==(const InstallStats&) const = default;
};

// {"bytesDownloaded","chunksDownloaded","chunksReused","filesDeleted","filesWritten"}
json::Sorted stats_to_value(const InstallStats& stats);

// Bytes that unprivileged users may still write on the file system holding the path; nothing when unknown.
std::optional<std::uint64_t> free_space(const std::filesystem::path& path);

// Downloads into memory that may run however far they get ahead of the assembly. Beyond these, a chunk starts
// only while it and the chunks on their way into memory still fit the store beside what it holds, so that a slow
// assembly slows the downloads down instead of sending chunks through the disk.
inline constexpr std::size_t kAheadDownloads = 4;
// A chunk larger than this that does not fit the store goes straight to disk as it is decoded instead of waiting
// for room: the store holds only one or two such chunks, which would leave most connections idle.
inline constexpr std::uint64_t kStreamedChunk = 8ull << 20;
// At most this many bytes of chunks are on their way to disk at once (at least one chunk is).
inline constexpr std::uint64_t kStagedInFlight = 512ull << 20;

// The downloads running now.
struct InFlight {
  std::size_t to_memory = 0;       // downloads decoding into memory
  std::uint64_t memory_bytes = 0;  // their raw sizes
  std::uint64_t staged_bytes = 0;  // raw sizes of the downloads decoding straight to disk, staged or in place

  void add(const Chunk& chunk, Handover handover);
  void remove(const Chunk& chunk, Handover handover);
};

// Where a run's chunks go. Tests move the limits to send every chunk through memory, or every one through the
// disk, and compare what both install.
struct Handovers {
  std::uint64_t memory_cap = kReadyMemoryCap;    // the ready store's
  std::uint64_t streamed_chunk = kStreamedChunk;  // larger chunks that do not fit the store go straight to disk
};

// How the next chunk starts beside the downloads in flight, or nothing while it must wait. A large chunk that
// goes to disk goes in place when `fits_in_place`, else staged.
std::optional<Handover> start_as(const Chunk& chunk, const InFlight& in_flight, const Ready& ready,
                                 bool fits_in_place, const Handovers& limits = {});

// The large chunks that may be decoded straight into their file, by hash: those that one place of one file to
// assemble uses, in a file that has no partly assembled copy yet, so that nothing there is resumed or cut.
std::unordered_map<Sha256Digest, InPlace> in_place_targets(const Installer& installer, const Manifest& manifest,
                                                           const InstallPlan& plan, const Handovers& limits = {});

struct RunSettings {
  FetchSettings fetch{};
  Handovers handovers{};
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = install::free_space;
};

// Blocking. Errors: "this build is not MOLTRIX", "no build host", "disk-full" (too little space, saying where, how
// much is needed and how much is free; or the disk filled during the run: that error carries the code and wins
// over an earlier one), a chunk's error, the assembly's error, or the error of saving the index or installed.json.
// After a repair scan, `verified` is what it found.
Result<InstallStats> run_install(const Installer& installer, const Manifest& manifest, const ProgressCallback& progress,
                                 const RunSettings& settings = {}, std::optional<Verified> verified = std::nullopt);

// The front end's code for an install that did not finish: the first of "cancelled", "disk-full",
// "hash-mismatch", "file-locked" and "this build is not MOLTRIX" that a link of the error's chain carries as its
// code, else "network".
std::string error_code(const Error& error);

}  // namespace cv::install
