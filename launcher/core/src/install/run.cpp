#include "install/run.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "install/assemble.hpp"
#include "install/beneath.hpp"
#include "install/held.hpp"
#include "install/mover.hpp"
#include "install/plan.hpp"
#include "install/ticker.hpp"
#include "install/tuner.hpp"
#include "install/workers.hpp"
#include "memory.hpp"

namespace cv::install {
namespace {

// Keeps the first error, unless a later one says the disk is full.
void keep_error(std::optional<Error>& kept, Error error) {
  if (!kept || (error.code() == "disk-full" && kept->code() != "disk-full")) kept = std::move(error);
}

// One chunk download of the run.
struct ChunkJob {
  Chunk chunk;
  std::size_t slot = 0;  // the host it starts with
  Handover handover = Handover::memory;
  InPlace place;  // for in_place
  std::shared_ptr<Flight> flight;
};

// The file assembly, begun on a thread of its own that starts the other assembly threads; whether it has
// finished can be asked without waiting.
class AssemblyThread {
 public:
  template <class F>
  explicit AssemblyThread(F work)
      : thread_([this, work = std::move(work)] {
          Result<ApplyStats> result = fail("assembly task: ended without a result");
          try {
            result = work();
          } catch (const std::exception& e) {
            result = fail("assembly task: {}", e.what());
          }
          result_ = std::move(result);
          finished_ = true;
        }) {}

  bool finished() const { return finished_.load(); }
  Result<ApplyStats> join() {
    thread_.join();
    return std::move(result_);
  }

 private:
  Result<ApplyStats> result_ = fail("assembly task: not finished");
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// A run that stops early (a cancel, a failure) keeps the verified chunks it still holds in memory, and those
// written in place into files it did not finish, as staged files, which the next run's plan counts as
// downloaded: the next run keeps only the leading chunks of a partly assembled file. Best effort: a chunk that
// cannot be written is fetched again.
std::unexpected<Error> stopped_early(const Installer& installer, const Ready& ready,
                                     const std::unordered_map<Sha256Digest, InPlace>& targets, Error error) {
  // Staged, a chunk needs no held file any more; one that cannot be staged (a full disk) keeps it.
  for (const auto& [hash, bytes] : ready.held())
    if (stage_chunk(installer, hash, *bytes)) ::unlink(held_file(staging_chunks_dir(installer.root), hash).c_str());
  for (const auto& [hash, place] : targets)
    if (ready.in_place(hash)) (void)stage_chunk_from(installer, hash, place);
  return fail(std::move(error));
}

// Downloads every planned chunk, spreading them over the hosts by their free slots, until all are in or the
// first error (or the end of the assembly) stops new ones; a host with room and nothing to start may take over
// the rest of a slow chunk. Gives the error kept.
std::optional<Error> download_all(const Installer& installer, const std::vector<Chunk>& downloads,
                                  const std::unordered_map<Sha256Digest, InPlace>& targets, Ready& ready,
                                  HostStats& stats, DownloadCounters& counters, const AssemblyThread& assembly,
                                  const RunSettings& settings) {
  std::optional<Error> first;
  std::size_t next = 0;
  InFlight in_flight;
  Mover mover(installer.hosts.size());
  const auto stopped = [&] { return first || next == downloads.size() || assembly.finished(); };
  const auto next_job = [&]() -> std::optional<ChunkJob> {
    if (stopped()) return std::nullopt;
    const Chunk& chunk = downloads[next];
    const auto target = targets.find(chunk.h);
    const auto handover = start_as(chunk, in_flight, ready, target != targets.end(), settings.handovers);
    if (!handover) return std::nullopt;
    const auto slot = pick_host_slot(stats, installer.hosts, *settings.fetch.health);
    if (!slot) return std::nullopt;
    stats[*slot].in_flight += 1;
    in_flight.add(chunk, *handover);
    ++next;
    return ChunkJob{chunk, *slot, *handover, *handover == Handover::in_place ? target->second : InPlace{},
                    mover.track(*slot, chunk.z)};
  };
  const auto admit = [&]() -> std::optional<ChunkJob> {
    if (auto job = next_job()) return job;
    if (!first && !assembly.finished())
      mover.rebalance(stats, installer.hosts, *settings.fetch.health, settings.fetch.clock->now(),
                      installer.control->paused());
    return std::nullopt;
  };
  Workers<ChunkJob> workers({
      .admit = admit,
      .work =
          [&](const ChunkJob& job) {
            return download_chunk(installer, job.chunk, job.slot, job.handover, job.place, ready, stats, counters,
                                  settings.fetch, job.flight.get());
          },
      .finish =
          [&](const ChunkJob& job, Status status) {
            stats[job.flight->slot()].in_flight -= 1;
            mover.finish(*job.flight, status.has_value());
            in_flight.remove(job.chunk, job.handover);
            if (!status) keep_error(first, std::move(status.error()));
          },
      .stopped = stopped,
  });
  // The store's room changes as the assembly writes chunks, which nothing signals here: look again soon.
  workers.run(std::chrono::milliseconds(5));
  return first;
}

}  // namespace

void InFlight::add(const Chunk& chunk, Handover handover) {
  if (handover != Handover::memory) {
    staged_bytes += chunk.s;
    return;
  }
  ++to_memory;
  memory_bytes += chunk.s;
}

void InFlight::remove(const Chunk& chunk, Handover handover) {
  if (handover != Handover::memory) {
    staged_bytes -= chunk.s;
    return;
  }
  --to_memory;
  memory_bytes -= chunk.s;
}

std::optional<Handover> start_as(const Chunk& chunk, const InFlight& in_flight, const Ready& ready, bool fits_in_place,
                                 const Handovers& limits) {
  if (ready.memory_bytes() + in_flight.memory_bytes + chunk.s <= limits.memory_cap) return Handover::memory;
  if (chunk.s > limits.streamed_chunk) {
    if (in_flight.staged_bytes > 0 && in_flight.staged_bytes + chunk.s > kStagedInFlight) return std::nullopt;
    return fits_in_place ? Handover::in_place : Handover::staged;
  }
  if (in_flight.to_memory < kAheadDownloads) return Handover::memory;
  return std::nullopt;
}

std::unordered_map<Sha256Digest, InPlace> in_place_targets(const Installer& installer, const Manifest& manifest,
                                                           const InstallPlan& plan, const Handovers& limits) {
  std::unordered_map<Sha256Digest, std::size_t> uses;
  for (const std::size_t i : plan.file_indices)
    for (const Chunk& c : manifest.files[i].chunks) ++uses[c.h];
  std::unordered_map<Sha256Digest, InPlace> targets;
  for (const std::size_t i : plan.file_indices) {
    const FileEntry& file = manifest.files[i];
    const auto large_and_alone = [&](const Chunk& c) { return c.s > limits.streamed_chunk && uses[c.h] == 1; };
    if (std::ranges::none_of(file.chunks, large_and_alone)) continue;
    const auto part = staging_file(installer, file);
    struct stat st {};
    if (::lstat(part.c_str(), &st) == 0) continue;
    std::uint64_t offset = 0;
    for (const Chunk& c : file.chunks) {
      if (large_and_alone(c)) targets.emplace(c.h, InPlace{part, offset, c.s});
      offset += c.s;
    }
  }
  return targets;
}

json::Sorted stats_to_value(const InstallStats& s) {
  return {{"filesWritten", s.files_written},
          {"chunksDownloaded", s.chunks_downloaded},
          {"bytesDownloaded", s.bytes_downloaded},
          {"chunksReused", s.chunks_reused},
          {"filesDeleted", s.files_deleted}};
}

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

namespace {

// Tenths of a MiB, rounded up or down: a need rounded up and the free space rounded down never read as equal.
std::string mib_text(std::uint64_t bytes, bool up) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t tenths = (bytes * 10 + (up ? kMiB - 1 : 0)) / kMiB;
  return fmt::format("{}.{}", tenths / 10, tenths % 10);
}

// What a full disk leaves the install short of.
std::string room_text(const std::filesystem::path& root, std::uint64_t needed, std::uint64_t available) {
  return fmt::format("disk-full: {}: the install needs {} MiB, {} MiB are free", root.string(), mib_text(needed, true),
                     mib_text(available, false));
}

// The room that partly assembled copies of the plan's files take on disk (holes, where chunks were written past
// them, take none).
std::uint64_t partly_assembled(const Installer& installer, const Manifest& manifest, const InstallPlan& plan) {
  std::unordered_set<std::string> names;
  for (const std::size_t i : plan.file_indices)
    names.insert(staging_file(installer, manifest.files[i]).filename().string());
  std::uint64_t taken = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(staging_files_dir(installer.root), ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (names.contains(it->path().filename().string()) && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      taken += std::min(static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_blocks) * 512);
  }
  return taken;
}

// The free space a run needs: the decoded chunks still to download, which staging may have to hold, one copy of
// the largest file to assemble and a chunk's worth of margin, less what runs before it keep of them on disk
// (held bytes, partly assembled files), which takes its room already.
std::uint64_t room_needed(const Installer& installer, const Manifest& manifest, const InstallPlan& plan) {
  std::uint64_t largest = 0;
  for (const std::size_t i : plan.file_indices) largest = std::max(largest, manifest.files[i].size);
  const std::uint64_t room = plan.raw_bytes + kChunkLimit + largest;
  const std::uint64_t kept = plan.held + partly_assembled(installer, manifest, plan);
  return room > kept ? room - kept : 0;
}

// A disk that filled up during the run: beside the file that could not be written, the error says how much room
// the install needs to go on, as the next run's check will count it, and how much is free.
Error with_room(const Installer& installer, const Manifest& manifest, const RunSettings& settings, Error error) {
  if (error.code() != "disk-full") return error;
  const auto available = settings.free_space(installer.root);
  if (!available) return error;
  const std::uint64_t needed = room_needed(installer, manifest, installer.plan(manifest, std::nullopt));
  return std::move(error).context(room_text(installer.root, needed, *available), "disk-full");
}

// What the download and assembly phase works from: the plan and the totals of the files it writes.
struct PreparedRun {
  InstallPlan plan;
  std::uint64_t apply_total = 0;
};

// Phase one: the plan, and the checks that can refuse the run before anything is fetched.
Result<PreparedRun> prepare_run(const Installer& installer, const Manifest& manifest, const ProgressCallback& progress,
                                const RunSettings& settings, std::optional<Verified> verified) {
  if (manifest.game != "moltrix") return fail(Error::with_code("this build is not MOLTRIX"));
  // Downloads may decode chunks straight into partly assembled files from the start, before the assembly
  // has looked at their folder.
  for (const auto& dir : {staging_chunks_dir(installer.root), staging_files_dir(installer.root)}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(os_error_with(dir.string(), ec.value()));
  }
  if (installer.hosts.empty()) return fail("no build host");
  progress(Progress{"prepare", 0, 0, 0, 0, manifest.files.size(), installer.control->paused()});

  PreparedRun run;
  try {
    run.plan = installer.plan(manifest, std::move(verified));
  } catch (const std::exception& e) {
    return fail("plan task: {}", e.what());
  }
  for (const std::size_t i : run.plan.file_indices) run.apply_total += manifest.files[i].size;
  if (const auto available = settings.free_space(installer.root)) {
    const std::uint64_t needed = room_needed(installer, manifest, run.plan);
    if (needed > *available) return fail(Error::with_code("disk-full", room_text(installer.root, needed, *available)));
  }
  return run;
}

// Phase two: the chunks are downloaded while the files are assembled from them on threads of their own.
Result<ApplyStats> download_and_assemble(const Installer& installer, const Manifest& manifest, const PreparedRun& run,
                                         const ProgressCallback& progress, const RunSettings& settings) {
  const InstallPlan& plan = run.plan;
  const auto control = installer.control;
  Ready ready(settings.handovers.memory_cap);
  std::unordered_set<Sha256Digest> planned;
  for (const Chunk& c : plan.downloads) planned.insert(c.h);
  std::atomic<std::uint64_t> apply_bytes{0}, apply_files_done{0};
  // Decided before either side starts: the assembly must know which files it may not resume.
  const auto targets = in_place_targets(installer, manifest, plan, settings.handovers);
  ApplyShared shared{ready,
                     planned,
                     apply_bytes,
                     apply_files_done,
                     [&](const Chunk& c) { return fetch_chunk_blocking(installer, c, settings.fetch); },
                     targets,
                     assembly_threads()};
  AssemblyThread assembly([&] { return apply_files(installer, manifest, plan, shared); });

  std::optional<Error> first;
  {
    DownloadCounters counters;
    // What earlier runs brought of this build is downloaded already: the stored bytes they kept of unfinished
    // chunks, and the chunks on disk, which the plan does not download.
    counters.bytes = plan.kept;
    Ticker ticker(control, "download", plan.bytes - plan.held + plan.kept, plan.downloads.size(), counters.bytes,
                  counters.chunks, progress);
    const auto stats = host_stats(installer.hosts.size());
    {
      HostTuner tuner(installer.hosts, stats, control, *settings.fetch.health);
      first = download_all(installer, plan.downloads, targets, ready, *stats, counters, assembly, settings);
      ready.end(first.has_value());
    }
    ticker.stop();
  }

  if (first) {
    auto assembled = assembly.join();
    if (!assembled) keep_error(first, std::move(assembled.error()));
    return stopped_early(installer, ready, targets, std::move(*first));
  }
  Result<ApplyStats> assembled = fail("assembly task: not started");
  {
    Ticker ticker(control, "apply", run.apply_total, plan.file_indices.size(), apply_bytes, apply_files_done, progress);
    assembled = assembly.join();
  }
  if (!assembled) return stopped_early(installer, ready, targets, std::move(assembled.error()));
  return assembled;
}

// Phase three: files the new build no longer lists go, and the index and installed manifest are saved.
Result<InstallStats> finish_run(const Installer& installer, const Manifest& manifest, InstallPlan& plan,
                                const ApplyStats& assembled) {
  InstallStats stats{assembled.files_written, plan.downloads.size() + assembled.chunks_fetched,
                     plan.bytes + assembled.bytes_fetched, assembled.chunks_reused, assembled.files_deleted};
  for (const std::string& path : plan.stale)
    if (remove_beneath(installer.root, path)) ++stats.files_deleted;

  // The index as planned with the files placed since, which the journal now holds beside index.json.
  for (const auto& [path, entry] : assembled.placed) plan.index.index.insert_or_assign(path, entry);
  if (!assembled.placed.empty()) plan.index.saved_as_is = false;
  CV_TRY(installer.save_listed(plan.index, manifest));
  if (!plan.recorded) CV_TRY(manifest.save(state_dir(installer.root) / "installed.json"));
  std::error_code ec;
  std::filesystem::remove_all(staging_dir(installer.root), ec);
  return stats;
}

}  // namespace

Result<InstallStats> run_install(const Installer& installer, const Manifest& manifest, const ProgressCallback& progress,
                                 const RunSettings& settings, std::optional<Verified> verified) {
  PreparedRun run = CV_TRY(prepare_run(installer, manifest, progress, settings, std::move(verified)));
  auto assembled = download_and_assemble(installer, manifest, run, progress, settings);
  release_pooled_buffers();
  if (!assembled) return fail(with_room(installer, manifest, settings, std::move(assembled.error())));
  return finish_run(installer, manifest, run.plan, *assembled);
}

std::string error_code(const Error& error) {
  // The codes the error was made with decide, never its text: a path may well contain "cancelled".
  static constexpr std::string_view kCodes[] = {"cancelled", "disk-full", "hash-mismatch", "file-locked",
                                                "this build is not MOLTRIX"};
  const auto carries = [&](std::string_view code) {
    return std::ranges::any_of(error.chain(), [&](const ErrorLink& link) { return link.code == code; });
  };
  const auto found = std::ranges::find_if(kCodes, carries);
  return std::string(found == std::end(kCodes) ? "network" : *found);
}

}  // namespace cv::install
