/*
 * Makes a plan's files on several threads and returns their manifest entries. Each worker claims
 * the next file from an atomic counter, and make_file generates its chunks one by one, hashes them
 * and hands them to the shared Store, which compresses and writes those it has not seen. Results
 * land in a slot per plan position, so their order does not depend on which thread finishes first.
 * write_whole puts files in place by rename, so a reader finds the old content or the new, not a
 * part.
 */
#include "store.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "chunk.hpp"
#include "digest.hpp"

namespace cv::genbuild {
namespace {

struct FreeCctx {
  void operator()(ZSTD_CCtx* cctx) const { ZSTD_freeCCtx(cctx); }
};

// Compresses into `out`, reusing its capacity.
Status compress_into(ZSTD_CCtx* cctx, std::string_view raw, int level, std::string& out) {
  std::size_t status = 0;
  // The buffer is sized for the worst case without being zeroed first, and the lambda's return
  // value becomes the string's length. The zstd status is carried out separately, because a length
  // cannot express an error.
  out.resize_and_overwrite(ZSTD_compressBound(raw.size()), [&](char* data, std::size_t size) {
    status = ZSTD_compressCCtx(cctx, data, size, raw.data(), raw.size(), level);
    return ZSTD_isError(status) ? 0 : status;
  });
  if (ZSTD_isError(status)) return fail("zstd: {}", ZSTD_getErrorName(status));
  return {};
}

// Shared by the workers: the stored size of every chunk made so far, so each distinct chunk is written once.
class Store {
 public:
  Store(std::filesystem::path root, int level) : root_(std::move(root)), level_(level) {}

  // The chunk's stored size, compressing and writing it unless another file already did.
  Result<std::uint64_t> put(std::string_view raw, const Sha256Digest& h, ZSTD_CCtx* cctx, std::string& scratch) {
    {
      std::lock_guard lock(mutex_);
      if (auto known = sizes_.find(h); known != sizes_.end()) return known->second;
    }
    CV_TRY(compress_into(cctx, raw, level_, scratch));
    {
      std::lock_guard lock(mutex_);
      // The lock is not held while compressing, so two workers may both get here with the same
      // chunk. The one whose emplace succeeds writes it; two writers would share one temporary
      // name. The other's size is equal, as it compressed the same bytes at the same level.
      if (!sizes_.emplace(h, scratch.size()).second) return scratch.size();
    }
    // The size is already known to others while this write is under way. That holds because
    // write_chunks joins all workers before it returns and fails as a whole if one write fails.
    CV_TRY(write_whole(chunk_path(root_, h), scratch));
    return scratch.size();
  }

 private:
  std::filesystem::path root_;
  int level_;
  std::mutex mutex_;
  std::unordered_map<Sha256Digest, std::uint64_t> sizes_;
};

// One worker's buffers, reused for every chunk so that large builds touch fresh memory only once per worker.
struct Worker {
  std::unique_ptr<ZSTD_CCtx, FreeCctx> cctx{ZSTD_createCCtx()};
  std::string raw;
  std::string stored;
};

Result<FileEntry> make_file(const FileSpec& spec, Store& store, Worker& worker) {
  FileEntry entry{spec.path, spec.size(), {}, spec.exec, {}};
  // Fed chunk by chunk in file order, which gives the digest of the whole file. A file without
  // chunks gets the digest of empty input.
  Sha256 file_digest;
  for (const ChunkSpec& chunk : spec.chunks) {
    materialize(chunk, worker.raw);
    file_digest.update(worker.raw);
    const Sha256Digest h = Sha256Digest::of(worker.raw);
    auto z = store.put(worker.raw, h, worker.cctx.get(), worker.stored);
    if (!z) return fail(std::move(z.error()).context(fmt::format("chunk of {}", spec.path)));
    // The limit is on the stored size, which can exceed the raw size when the content does not
    // compress; exactly the limit is still accepted.
    if (*z > kChunkLimit) return fail("a chunk of {} takes {} bytes stored, over the limit", spec.path, *z);
    entry.chunks.push_back(Chunk{h, chunk.size, *z});
  }
  entry.sha256 = file_digest.digest();
  return entry;
}

}  // namespace

// A digest beginning with ab12 lies in chunks/ab/, under its full hex name.
std::filesystem::path chunk_path(const std::filesystem::path& root, const Sha256Digest& h) {
  const std::string hex = h.hex();
  return root / "chunks" / hex.substr(0, 2) / (hex + ".zst");
}

Result<std::string> compress(std::string_view raw, int level) {
  std::unique_ptr<ZSTD_CCtx, FreeCctx> cctx(ZSTD_createCCtx());
  std::string out;
  CV_TRY(compress_into(cctx.get(), raw, level, out));
  return out;
}

Status write_whole(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail("create {}: {}", path.parent_path().string(), ec.message());
  // In the same folder, so that the rename stays within one file system. The name is fixed, so two
  // threads must not write the same path at once.
  const std::filesystem::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_with(fmt::format("create {}", temp.string()), errno));
  // write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
  // what is done. Empty content skips it and leaves an empty file.
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, as close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(os_error_with(fmt::format("write {}", temp.string()), err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(os_error_with(fmt::format("close {}", temp.string()), errno));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return fail(os_error_with(fmt::format("rename {}", path.string()), errno));
  return {};
}

Result<std::vector<FileEntry>> write_chunks(const BuildPlan& plan, const std::filesystem::path& root,
                                            const StoreOptions& options) {
  // Largest files first, so that no worker is left with a big one at the end.
  std::vector<std::size_t> order(plan.files.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.files[a].size() > plan.files[b].size(); });

  Store store(root, options.level);
  // An empty slot means the file was never started. Workers fill different slots of a vector that
  // does not grow, so no lock is needed.
  std::vector<std::optional<Result<FileEntry>>> made(plan.files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  {
    // Leaving this block joins the threads; only then may the slots be read.
    std::vector<std::jthread> workers;
    for (unsigned t = 0; t < std::max(1u, options.threads); ++t)
      workers.emplace_back([&] {
        Worker worker;
        // failed is tested before a file is claimed, so after an error the others finish the file
        // in hand and take no more.
        for (std::size_t i; !failed && (i = next++) < order.size();) {
          made[order[i]] = make_file(plan.files[order[i]], store, worker);
          if (!*made[order[i]]) failed = true;
        }
      });
  }
  std::vector<FileEntry> entries;
  for (auto& file : made) {
    if (!file) continue;  // not reached after another file failed
    if (!*file) return fail(std::move(file->error()));
  }
  // Every slot holds an entry by now: files are skipped only after a failure, and the loop above
  // has returned that.
  for (auto& file : made) entries.push_back(std::move(**file));
  return entries;
}

}  // namespace cv::genbuild
