#pragma once
// The meeting point of an install run's chunk downloads and its file assembly. Downloads announce each chunk
// that has arrived, handing it over in memory while the in-memory total stays within the cap, otherwise as a
// staged chunk file; the assembly waits here for the chunks the run is downloading.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "digest.hpp"
#include "error.hpp"
#include "memory.hpp"

namespace cv {

class Control;

namespace install {

// Raw bytes of one chunk, shared between the store, the download and the assembly without copies.
using SharedBytes = std::shared_ptr<const Bytes>;

// At most this many bytes are handed over in memory at once; a single chunk (at most 64 MiB) always fits an
// empty store.
inline constexpr std::uint64_t kReadyMemoryCap = 64ull << 20;

// Where a chunk handed over in place goes: the partly assembled file that uses it, and the chunk's offset and
// size there.
struct InPlace {
  std::filesystem::path part;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

class Ready {
 public:
  explicit Ready(std::uint64_t memory_cap = kReadyMemoryCap) : memory_cap_(memory_cap) {}
  // A chunk staged on disk has arrived.
  void add(const Sha256Digest& hash);
  // A chunk has arrived written straight into the partly assembled file that uses it.
  void add_in_place(const Sha256Digest& hash);
  // Whether the chunk arrived that way.
  bool in_place(const Sha256Digest& hash) const;
  // Takes the chunk into memory unless that would exceed the cap; false leaves the store unchanged, and the
  // caller stages the chunk on disk and calls add.
  bool put_mem(const Sha256Digest& hash, SharedBytes bytes);
  // Whether this run's downloads have handed the chunk over, in memory or staged. Their staged files were checked
  // as they were written.
  bool has_arrived(const Sha256Digest& hash) const;
  // The chunk's in-memory bytes, or null.
  SharedBytes get_mem(const Sha256Digest& hash) const;
  // The assembly is done with the chunk: its bytes leave the store's total. False when it held none.
  bool take_mem(const Sha256Digest& hash);
  // The bytes held in memory now.
  std::uint64_t memory_bytes() const;
  // The chunks still held in memory: what a run that stops early keeps on disk for the next one.
  std::vector<std::pair<Sha256Digest, SharedBytes>> held() const;
  // The downloads are over; `failed` when any of them failed (it never reverts).
  void end(bool failed);
  // Blocks until the chunk has arrived (true), the downloads ended without it (false), a download failed
  // ("download failed", even for an arrived chunk) or the task is cancelled ("cancelled"), checked in that
  // order. A cancel wakes the wait at once.
  Result<bool> wait(const Sha256Digest& hash, const Control& control);

 private:
  // Under the mutex: the chunk has arrived; wakes the waits for it.
  void arrived(const Sha256Digest& hash);

  const std::uint64_t memory_cap_;
  mutable std::mutex mutex_;
  // Each wait has a condition of its own, so that an arrival wakes only the assembly thread waiting for that
  // chunk, not every one of them.
  std::unordered_multimap<Sha256Digest, std::condition_variable_any*> waits_;
  std::unordered_set<Sha256Digest> arrived_;
  std::unordered_set<Sha256Digest> in_place_;
  std::unordered_map<Sha256Digest, SharedBytes> in_memory_;
  std::uint64_t memory_bytes_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

}  // namespace install
}  // namespace cv
