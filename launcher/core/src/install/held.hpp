#pragma once
// What an unfinished chunk download has received, kept: its stored bytes live in "{h}.held" beside the staged
// chunks, so that they outlive the attempt, the run and the process. The next fetch of the chunk feeds them to its
// decoder and asks a host only for the rest; the chunk's hash at the end decides whether they belong to it.
//
// The bytes reach the file in batches, once a batch has waited a second or grown to 1 MiB, so that a process that
// is killed loses only the last second or MiB of each chunk. A chunk that arrives whole within that never touches
// the file, nor does one whose first batch fills within a second at a pace that brings the rest within five: on a
// fast line writing would cost more than fetching again the few seconds that a kill can lose. Such a chunk stays
// in memory from its first byte, up to 4 MiB, so that a later batch that takes a second (a host that sends the
// first megabytes of each answer at full speed and the rest at a crawl) still writes all of it; past that it is no
// longer followed.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "digest.hpp"
#include "fs.hpp"
#include "manifest.hpp"
#include "memory.hpp"
#include "net/clock.hpp"

namespace cv::install {

inline constexpr std::chrono::seconds kHeldBatchAge{1};
inline constexpr std::size_t kHeldBatch = 1 << 20;
inline constexpr std::chrono::seconds kQuickRest{5};
inline constexpr std::size_t kQuickHeld = 4 << 20;

// The held file of a chunk in the staging chunks folder `folder`.
std::filesystem::path held_file(const std::filesystem::path& folder, const Sha256Digest& h);
// The chunk whose held file is named `name`, if it is one.
std::optional<Sha256Digest> held_file_chunk(std::string_view name);
// How many bytes a fetch of a chunk of stored size `z` takes from the held file `st` describes (not followed if a
// link): all of a regular file with one link of at most `z` bytes, nothing of anything else.
std::uint64_t usable_held(const struct stat& st, std::uint64_t z);

// The held bytes of one chunk during one fetch. Never fails: a file that cannot be read costs its bytes, which are
// fetched again; one that cannot take more (a full disk) keeps what it holds and takes nothing more.
class HeldBytes {
 public:
  // Opens what an earlier fetch kept of the chunk in the staging chunks folder `folder`; what a file longer than
  // the chunk holds is dropped.
  HeldBytes(const std::filesystem::path& folder, const Chunk& chunk, std::shared_ptr<const net::Clock> clock);
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // The bytes an earlier fetch kept, as found at the start.
  std::uint64_t found() const { return found_; }
  // Hands them to `take` in pieces; false, with nothing held any more, when they cannot all be read.
  bool read_back(const std::function<void(std::string_view)>& take);
  // The next stored bytes of the chunk.
  void add(std::string_view stored);
  // Nothing is held any more: the next bytes are the chunk's first.
  void clear();
  // Writes the batch, for the bytes to outlive the fetch; gives how many bytes the file holds.
  std::uint64_t keep();
  // The chunk is in and waits in memory for the file that uses it: a file that holds some of it is completed, for
  // the chunk to outlive the process until that file is placed; a chunk that arrived quickly leaves none.
  void keep_whole();
  // The chunk is in: the file goes.
  void remove();

 private:
  // The room of the batch: all of a chunk that arrives quickly, while nothing is written.
  std::size_t room() const;
  // Writes the batch that is due at `now`, keeps it in memory while the chunk arrives quickly, or keeps nothing
  // more of a quick chunk whose room cannot take the `coming` bytes too; false when nothing more is kept.
  bool settle(net::TimePoint now, std::size_t coming);
  // Whether the chunk arrives quickly enough not to be kept, judged when a batch is due at `now`.
  bool arrives_quickly(net::TimePoint now) const;
  // Both give false, with nothing more kept, when the file cannot take the bytes.
  bool write_batch();
  bool write_at(std::string_view bytes);
  // Nothing more is kept; what the file holds stays.
  void stop();

  Fd folder_;
  std::string name_;
  std::shared_ptr<const net::Clock> clock_;
  std::uint64_t z_;
  Fd file_;
  std::uint64_t found_ = 0;
  std::uint64_t written_ = 0;     // bytes in the file
  Bytes batch_;                   // bytes not in the file: since the last write, or all of a quick chunk
  net::TimePoint batch_since_{};  // when the batch due next began
  std::size_t batch_start_ = 0;   // where in `batch_` it began
  bool off_ = false;              // nothing more is kept
};

}  // namespace cv::install
