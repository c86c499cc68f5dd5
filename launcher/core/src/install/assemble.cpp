#include "install/assemble.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "chunk.hpp"
#include "digest.hpp"
#include "fs.hpp"
#include "install/beneath.hpp"
#include "install/control.hpp"
#include "install/held.hpp"
#include "install/plan.hpp"
#include "log.hpp"

namespace cv::install {
namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

// Gathers the chunks of a file up to 1 MiB and writes them with one call, holding the chunks instead of copying
// them into a buffer of its own.
class GatherWriter {
 public:
  explicit GatherWriter(int fd) : fd_(fd) {}
  // A file left unfinished keeps every chunk written so far for the next attempt's resume: the chunks were
  // verified, and the store may already have let go of them.
  ~GatherWriter() { (void)flush(); }
  GatherWriter(const GatherWriter&) = delete;
  GatherWriter& operator=(const GatherWriter&) = delete;

  Status write(SharedBytes bytes) {
    if (pending_ > 0 && pending_ + bytes->size() > kWriteBuffer) CV_TRY(flush());
    pending_ += bytes->size();
    pieces_.push_back(std::move(bytes));
    return pending_ >= kWriteBuffer ? flush() : Status{};
  }

  Status flush() {
    const std::vector<SharedBytes> pieces = std::exchange(pieces_, {});
    pending_ = 0;
    std::vector<iovec> iov;
    iov.reserve(pieces.size());
    for (const SharedBytes& piece : pieces)
      if (!piece->empty()) iov.push_back({const_cast<char*>(piece->data()), piece->size()});
    std::size_t at = 0;
    while (at < iov.size()) {
      const ssize_t n = ::writev(fd_, &iov[at], static_cast<int>(std::min<std::size_t>(iov.size() - at, IOV_MAX)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(os_error(n < 0 ? errno : EIO));
      auto left = static_cast<std::size_t>(n);
      for (; at < iov.size() && left >= iov[at].iov_len; ++at) left -= iov[at].iov_len;
      if (left > 0) {
        iov[at].iov_base = static_cast<char*>(iov[at].iov_base) + left;
        iov[at].iov_len -= left;
      }
    }
    return {};
  }

 private:
  int fd_;
  std::vector<SharedBytes> pieces_;
  std::size_t pending_ = 0;
};

// Where the chunks of one file go: its partly assembled copy and, unless the chunk's check is the file's, the
// file's hash.
struct Sink {
  int fd;
  GatherWriter& writer;
  Sha256* hash;
  std::string& buffer;  // the thread's piece buffer for chunks copied from files
  // Whether the last chunk copied in from a file, or taken where the downloads wrote it, went in whole; a chunk
  // that did not leaves the file unfinishable.
  Status written{};
  // Offsets in this file of the chunks it fetched itself, where its later uses of them copy them from.
  std::unordered_map<Sha256Digest, std::uint64_t> fetched{};
};

// Where a chunk came from, as the run's counts see it.
enum class Origin { other, reused, fetched };

// A file being built: its partly assembled copy and the hash of everything kept or written into it.
struct Part {
  std::filesystem::path path;
  Fd fd{};
  Sha256 hash{};
  std::size_t kept = 0;                            // leading chunks an earlier attempt wrote that still verify
  std::vector<std::filesystem::path> last_used{};  // copies of chunks that go once the file is placed
};

// A file of one chunk named by the file's own hash is checked by that chunk's check alone.
bool checked_by_chunk(const FileEntry& file) { return file.chunks.size() == 1 && file.chunks[0].h == file.sha256; }

class Assembly {
 public:
  Assembly(const Installer& installer, const Manifest& manifest, ApplyShared& shared)
      : installer_(installer), manifest_(manifest), shared_(shared) {}

  Result<ApplyStats> run(const InstallPlan& plan) {
    const std::vector<std::size_t>& file_indices = plan.file_indices;
    found_sources_ = &plan.sources;
    CV_TRY(prepare_staging(file_indices));
    stale_.insert(plan.stale.begin(), plan.stale.end());
    for (const std::size_t i : file_indices)
      for (const Chunk& c : manifest_.files[i].chunks) ++uses_[c.h];

    const auto jobs = jobs_of(file_indices);
    {
      std::vector<std::jthread> helpers;
      for (std::size_t i = 1; i < std::min(shared_.threads, jobs.size()); ++i)
        helpers.emplace_back([&] { work(jobs, file_indices); });
      work(jobs, file_indices);
    }
    if (failure_) return fail(std::move(failure_->second));
    return ApplyStats{.files_written = files_written_,
                      .chunks_reused = chunks_reused_,
                      .chunks_fetched = chunks_fetched_,
                      .bytes_fetched = bytes_fetched_,
                      .files_deleted = files_deleted_,
                      .placed = std::move(placed_)};
  }

 private:
  // The positions in the list, grouped so that files sharing a partly assembled file (the same content, which
  // names it) are built one after the other by one thread; groups in the order of their first file.
  std::vector<std::vector<std::size_t>> jobs_of(const std::vector<std::size_t>& file_indices) const {
    std::vector<std::vector<std::size_t>> jobs;
    std::unordered_map<Sha256Digest, std::size_t> by_content;
    by_content.reserve(file_indices.size());
    for (std::size_t k = 0; k < file_indices.size(); ++k) {
      const auto [at, fresh] = by_content.try_emplace(manifest_.files[file_indices[k]].sha256, jobs.size());
      if (fresh) jobs.emplace_back();
      jobs[at->second].push_back(k);
    }
    return jobs;
  }

  // One assembly thread: takes the next group until none is left or a file failed.
  void work(const std::vector<std::vector<std::size_t>>& jobs, const std::vector<std::size_t>& file_indices) {
    std::string buffer(kReadPiece, '\0');
    for (std::size_t j = next_job_++; j < jobs.size(); j = next_job_++)
      for (const std::size_t k : jobs[j]) {
        if (stopped_) return;
        Status placed = installer_.control->cancelled() ? fail(cancelled_error())
                                                        : assemble(manifest_.files[file_indices[k]], buffer);
        if (!placed) return keep_failure(k, std::move(placed.error()));
        ++files_written_;
        shared_.done_files += 1;
      }
  }

  // The failure of the earliest file in the list wins, as if the files had been built in order.
  void keep_failure(std::size_t k, Error error) {
    std::lock_guard lock(failure_mutex_);
    if (!failure_ || k < failure_->first) failure_.emplace(k, std::move(error));
    stopped_ = true;
  }

  std::filesystem::path files_dir() const { return staging_files_dir(installer_.root); }

  // Keeps only the partly assembled files of this plan. Most runs find none: the names of the plan's are made only
  // when there is something to compare them with, since downloads run meanwhile.
  Status prepare_staging(const std::vector<std::size_t>& file_indices) {
    std::error_code ec;
    std::filesystem::create_directories(files_dir(), ec);
    if (ec) return fail(os_error_with(files_dir().string(), ec.value()));
    std::vector<std::filesystem::path> found;
    std::filesystem::directory_iterator it(files_dir(), ec);
    if (ec) return fail(os_error(ec.value()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) found.push_back(it->path());
    if (found.empty()) return {};
    std::unordered_set<std::string> keep;
    for (const std::size_t i : file_indices) keep.insert(staging_file(installer_, manifest_.files[i]).string());
    for (const auto& path : found)
      if (!keep.contains(path.string())) ::unlink(path.c_str());
    return {};
  }

  Status assemble(const FileEntry& file, std::string& buffer) {
    Part part{.path = staging_file(installer_, file)};
    CV_TRY(open_part(file, part, buffer));
    CV_TRY(write_chunks(file, part, buffer));
    return finish(file, part);
  }

  // Opens the partly assembled copy and keeps what an earlier attempt wrote that still verifies.
  Status open_part(const FileEntry& file, Part& part, std::string& buffer) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // Most files are new: one that this call creates has nothing to resume.
    part.fd = Fd(::open(part.path.c_str(), kFlags | O_EXCL, 0666));
    if (part.fd) return {};
    if (errno == EEXIST) part.fd = Fd(::open(part.path.c_str(), kFlags, 0666));
    if (!part.fd) return fail(os_error_with(part.path.string(), errno));
    // A file that the downloads may write into was not there when the run began: nothing in it is to be resumed,
    // and cutting it would lose chunks already written in place.
    const bool written_in_place =
        std::ranges::any_of(file.chunks, [&](const Chunk& c) { return shared_.in_place.contains(c.h); });
    if (!written_in_place) part.kept = CV_TRY(resume(part.fd.get(), file, part.hash, buffer));
    return {};
  }

  // Writes the chunks after the kept ones, each from the first source that has it.
  Status write_chunks(const FileEntry& file, Part& part, std::string& buffer) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < part.kept; ++i) {
      shared_.done_bytes += file.chunks[i].s;
      offset += file.chunks[i].s;
      use_up(file.chunks[i].h, part.last_used);
    }
    GatherWriter writer(part.fd.get());
    Sink sink{part.fd.get(), writer, checked_by_chunk(file) ? nullptr : &part.hash, buffer};
    const Control& control = *installer_.control;
    for (std::size_t i = part.kept; i < file.chunks.size(); ++i) {
      const Chunk& c = file.chunks[i];
      if (control.paused()) CV_TRY(wait_if_paused(control));
      Origin origin = Origin::other;
      auto bytes = obtain(c, origin, sink);
      if (!sink.written) return with_context(std::move(sink.written), part.path.string());
      if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("chunk of {}", file.path)));
      if (*bytes) {
        if (sink.hash) sink.hash->update(**bytes);
        CV_TRY(with_context(writer.write(std::move(*bytes)), part.path.string()));
      }
      shared_.done_bytes += c.s;
      if (origin == Origin::reused) ++chunks_reused_;
      if (origin == Origin::fetched) sink.fetched.try_emplace(c.h, offset);
      offset += c.s;
      use_up(c.h, part.last_used);
    }
    return with_context(writer.flush(), part.path.string());
  }

  // Checks the written file whole, renames it into place and journals it.
  Status finish(const FileEntry& file, Part& part) {
    const auto target = native(installer_.root, file.path);
    if (auto given = give_mode(part.fd.get(), file.mode(), shared_.chmod); !given)
      return fail(std::move(given.error()).context(target.string()));
    CV_TRY(part.fd.close());
    if (!checked_by_chunk(file) && part.hash.digest() != file.sha256) {
      ::unlink(part.path.c_str());
      return fail(Error::with_code("hash-mismatch"));
    }

    const Beneath at = CV_TRY(place(part.path, file, target));
    struct stat st {};
    if (::fstatat(at.folder.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
    CV_TRY(journal(file, mtime_ns(st)));

    offer_chunks_of(file, target);
    for (const auto& copy : part.last_used) ::unlink(copy.c_str());
    return {};
  }

  // The files still to be built copy the chunks they share with a placed file from it.
  void offer_chunks_of(const FileEntry& file, const std::filesystem::path& target) {
    std::lock_guard lock(sources_mutex_);
    std::uint64_t offset = 0;
    for (const Chunk& c : file.chunks) {
      if (needed_later(c.h)) placed_sources_.insert_or_assign(c.h, ChunkSource{target, offset, c.s});
      offset += c.s;
    }
  }

  // One line per placed file, whole: the journal is shared by every assembly thread.
  Status journal(const FileEntry& file, std::uint64_t mtime) {
    IndexEntry entry{file.size, mtime, file.sha256.hex()};
    std::lock_guard lock(journal_mutex_);
    CV_TRY(journal_.append(file.path, entry));
    placed_.emplace_back(file.path, std::move(entry));
    return {};
  }

  // Keeps the leading chunks of a partly assembled file that still verify, feeding them to `hash`, and cuts the
  // rest; gives how many were kept.
  Result<std::size_t> resume(int fd, const FileEntry& file, Sha256& hash, std::string& buffer) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(os_error(errno));
    const auto length = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t offset = 0;
    std::size_t kept = 0;
    for (const Chunk& c : file.chunks) {
      if (c.s > kChunkLimit || c.s > length - offset) break;
      Sha256 check, with_chunk = hash;
      CV_TRY(read_region(fd, offset, c.s, buffer, [&](std::string_view piece) {
        check.update(piece);
        with_chunk.update(piece);
        return true;
      }));
      if (check.digest() != c.h) break;
      hash = with_chunk;
      offset += c.s;
      ++kept;
    }
    if (offset > 0) log::line("launcher: resume {} at {} of {} bytes", file.path, offset, file.size);
    // A file already as long as what it keeps is not cut: on ext4, cutting a file makes its close push the new
    // bytes to disk at once, and the index's flush at the end of the run would then wait for all of them.
    int cut = 0;
    while (length != offset && (cut = ::ftruncate(fd, static_cast<off_t>(offset))) != 0 && errno == EINTR) {
    }
    if (cut != 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return fail(os_error(errno));
    return kept;
  }

  // The first source that has the chunk: the store, this file's own fetch of it, a verified copy on disk, the
  // run's downloads, a fetch. Null when the chunk was copied in from a file and is already written.
  Result<SharedBytes> obtain(const Chunk& c, Origin& origin, Sink& sink) {
    const auto from_store = [&](SharedBytes& bytes) {
      bytes = shared_.ready.get_mem(c.h);
      return bytes || copy_staged(c, sink) || take_in_place(c, sink);
    };
    SharedBytes bytes;
    if (from_store(bytes) || copy_fetched_here(c, sink)) return bytes;
    if (copy_local(c, sink)) {
      origin = Origin::reused;
      return nullptr;
    }
    if (shared_.planned.contains(c.h)) {
      const bool arrived = CV_TRY(shared_.ready.wait(c.h, *installer_.control));
      if (arrived && from_store(bytes)) return bytes;
    }
    auto fetched = CV_TRY(shared_.fetch(c));
    origin = Origin::fetched;
    ++chunks_fetched_;
    bytes_fetched_ += c.z;
    return std::make_shared<const Bytes>(std::move(fetched));
  }

  // A chunk this file fetched itself for an earlier place is copied from there, not fetched again nor held in
  // memory for its later uses (it may be 64 MiB). It was checked when it was fetched; the file's hash covers it.
  bool copy_fetched_here(const Chunk& c, Sink& sink) {
    const auto at = sink.fetched.find(c.h);
    return at != sink.fetched.end() && copy_in(sink.fd, at->second, c, false, sink);
  }

  // A staged chunk. One that this run's downloads staged was checked as it was written and is not hashed
  // again; the file's hash still covers it.
  bool copy_staged(const Chunk& c, Sink& sink) {
    if (c.s > kChunkLimit) return false;
    // The plan downloads no chunk that had a staged file, so one of its downloads has none before it arrives.
    const bool arrived = shared_.ready.has_arrived(c.h);
    if (!arrived && shared_.planned.contains(c.h)) return false;
    const auto from = open_regular_at(AT_FDCWD, installer_.staging_chunk(c.h).c_str(), O_NOFOLLOW);
    struct stat st {};
    if (!from || ::fstat(from->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != c.s) return false;
    return copy_in(from->get(), 0, c, !arrived, sink);
  }

  // A chunk the downloads wrote straight into this file, checked as it was written: it only joins the file's
  // hash, read back from where it lies, and the file goes on after it.
  bool take_in_place(const Chunk& c, Sink& sink) {
    if (!shared_.ready.in_place(c.h)) return false;
    const InPlace& place = shared_.in_place.at(c.h);
    if (sink.written = sink.writer.flush(); !sink.written) return true;
    if (::lseek(sink.fd, 0, SEEK_CUR) != static_cast<off_t>(place.offset)) {
      sink.written = fail("chunk written in place at {}, but the file is at another offset", place.offset);
      return true;
    }
    if (sink.hash)
      sink.written = read_region(sink.fd, place.offset, c.s, sink.buffer, [&](std::string_view piece) {
        sink.hash->update(piece);
        return true;
      });
    if (sink.written && ::lseek(sink.fd, static_cast<off_t>(place.offset + c.s), SEEK_SET) < 0)
      sink.written = fail(os_error(errno));
    return true;
  }

  // A copy of the chunk in a file on disk: an installed file, a file placed by this run or a partly assembled one.
  bool copy_local(const Chunk& c, Sink& sink) {
    ChunkSource source;
    {
      const auto in = [&](const ChunkSources& sources) {
        const auto found = sources.find(c.h);
        return found == sources.end() ? nullptr : &found->second;
      };
      std::lock_guard lock(sources_mutex_);
      const ChunkSource* found = in(placed_sources_);
      if (!found) found = in(*found_sources_);
      if (!found) return false;
      source = *found;
    }
    if (source.size > kChunkLimit || source.size != c.s) return false;
    const auto from = open_regular(source.path);
    return from && copy_in(from->get(), source.offset, c, true, sink);
  }

  // Copies the chunk's bytes at `offset` of `from` into the file a piece at a time, so that a large chunk is
  // never held whole, checking them against the chunk's hash when `check` is set. False, with the file's hash
  // and position as they were, when they are not the chunk; the next source writes over them. The file is not
  // cut there: chunks written in place may lie beyond. A failed write ends the search for the chunk and is kept
  // in the sink.
  bool copy_in(int from, std::uint64_t offset, const Chunk& c, bool check, Sink& sink) {
    if (sink.written = sink.writer.flush(); !sink.written) return true;
    const off_t start = ::lseek(sink.fd, 0, SEEK_CUR);
    Sha256 chunk_hash;
    std::optional<Sha256> file_hash;
    if (sink.hash) file_hash.emplace(*sink.hash);
    const Status read = read_region(from, offset, c.s, sink.buffer, [&](std::string_view piece) {
      if (check) chunk_hash.update(piece);
      if (file_hash) file_hash->update(piece);
      sink.written = write_all(sink.fd, piece);
      return static_cast<bool>(sink.written);
    });
    if (!sink.written) return true;
    if (read && (!check || chunk_hash.digest() == c.h)) {
      if (file_hash) *sink.hash = *file_hash;
      return true;
    }
    if (start < 0 || ::lseek(sink.fd, start, SEEK_SET) < 0) {
      sink.written = fail(os_error(errno));
      return true;
    }
    return false;
  }

  // The chunk's last use in this assembly frees its in-memory copy at once, and its staged file, or the held file
  // that kept it while it waited in memory, once the file that used it is placed. A chunk the store held in
  // memory was never staged: the plan downloads no chunk that had a staged file, and a download stages only what
  // the store refuses.
  void use_up(const Sha256Digest& h, std::vector<std::filesystem::path>& last_used) {
    const auto left = uses_.find(h);
    if (left == uses_.end()) return;
    std::uint64_t count = left->second.load();
    while (count > 0 && !left->second.compare_exchange_weak(count, count - 1)) {
    }
    if (count != 1) return;
    last_used.push_back(shared_.ready.take_mem(h) ? held_file(staging_chunks_dir(installer_.root), h)
                                                  : installer_.staging_chunk(h));
  }

  // Whether files still to be built use the chunk.
  bool needed_later(const Sha256Digest& h) const {
    const auto left = uses_.find(h);
    return left != uses_.end() && left->second.load() > 0;
  }

  // Renames the finished file into place; gives the folder it was placed in.
  Result<Beneath> place(const std::filesystem::path& part, const FileEntry& file, const std::filesystem::path& target) {
    auto at = open_folder_of(installer_.root, file.path, true);
    // A file of the installed build may stand where this build needs a folder. Another thread placing a file in
    // the same folder may have just removed it, so the folder is opened again either way.
    if (!at) {
      remove_stale_ancestor(file.path);
      at = open_folder_of(installer_.root, file.path, true);
    }
    if (!at) return fail(std::move(at.error()).context(target.parent_path().string()));

    auto moved = move_into(part, *at, file.mode());
    if (moved) return std::move(*at);
    // Without its partly assembled copy there is nothing to put in place: never a reason to touch the target.
    struct stat part_st {};
    if (::lstat(part.c_str(), &part_st) != 0) return fail(std::move(moved.error()).context(target.string()));
    // A folder of the installed build may stand where this build has a file.
    if (remove_stale_beneath(file.path) && move_into(part, *at, file.mode())) return std::move(*at);
    struct stat st {};
    if (::fstatat(at->folder.get(), at->name.c_str(), &st, 0) != 0)
      return fail(std::move(moved.error()).context(target.string()));
    if (::unlinkat(at->folder.get(), at->name.c_str(), 0) != 0)
      return fail(os_error(errno).context(fmt::format("file-locked: {}", target.string()), "file-locked"));
    CV_TRY(with_context(move_into(part, *at, file.mode()), target.string()));
    return std::move(*at);
  }

  // Removes the first ancestor of `rel` that is a stale file.
  void remove_stale_ancestor(std::string_view rel) {
    std::lock_guard lock(stale_mutex_);
    for (auto slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', slash + 1)) {
      const std::string ancestor(rel.substr(0, slash));
      auto st = stat_beneath(installer_.root, ancestor, true);
      if (!st) return;
      if (S_ISDIR(st->st_mode)) continue;
      if (stale_.contains(ancestor) && remove_beneath(installer_.root, ancestor)) ++files_deleted_;
      return;
    }
  }

  // Removes the stale files beneath the folder `rel` and the folders they leave empty, `rel` among them; true
  // when `rel` is gone.
  bool remove_stale_beneath(std::string_view rel) {
    std::lock_guard lock(stale_mutex_);
    auto st = stat_beneath(installer_.root, rel);
    if (!st || !S_ISDIR(st->st_mode)) return false;
    const std::string prefix = std::string(rel) + "/";
    std::vector<std::string_view> removed;
    for (const std::string& path : stale_) {
      if (!path.starts_with(prefix)) continue;
      removed.push_back(path);
      if (remove_beneath(installer_.root, path)) ++files_deleted_;
    }
    for (std::string_view file : removed)
      for (auto dir = file.substr(0, file.rfind('/')); remove_beneath(installer_.root, dir, true) && dir != rel;
           dir = dir.substr(0, dir.rfind('/'))) {
      }
    return !stat_beneath(installer_.root, rel);
  }

  const Installer& installer_;
  const Manifest& manifest_;
  ApplyShared& shared_;
  const ChunkSources* found_sources_ = nullptr;  // the plan's
  std::mutex sources_mutex_;
  ChunkSources placed_sources_;  // files placed by this assembly, which take the place of what the plan found
  // Counted before the threads start; only the counts change while they run.
  std::unordered_map<Sha256Digest, std::atomic<std::uint64_t>> uses_;
  std::mutex stale_mutex_;
  std::unordered_set<std::string> stale_;
  std::mutex journal_mutex_;
  Journal journal_{installer_.root};
  std::vector<std::pair<std::string, IndexEntry>> placed_;
  std::atomic<std::size_t> next_job_{0};
  std::atomic<bool> stopped_{false};
  std::mutex failure_mutex_;
  std::optional<std::pair<std::size_t, Error>> failure_;
  std::atomic<std::uint64_t> files_written_{0}, chunks_reused_{0}, chunks_fetched_{0}, bytes_fetched_{0},
      files_deleted_{0};
};

}  // namespace

std::size_t assembly_threads() { return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4); }

Result<ApplyStats> apply_files(const Installer& installer, const Manifest& manifest, const InstallPlan& plan,
                               ApplyShared& shared) {
  return Assembly(installer, manifest, shared).run(plan);
}

}  // namespace cv::install
