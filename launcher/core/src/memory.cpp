#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace cv {
namespace {

constexpr std::size_t kHuge = 2u << 20;
// Smaller buffers come from the heap: a region of their own would waste a huge page on a few kilobytes.
constexpr std::size_t kPooledFrom = 1u << 20;
// Released buffers kept for reuse, in bytes; beyond this they go back to the system. A fresh region costs the
// kernel zeroing its pages again, so an install keeps what it released until it ends.
constexpr std::size_t kKeep = 256u << 20;
// Every region holds a chunk of up to 4 MiB (and the decoder's extra byte), the common size, so that any
// released region serves the next such chunk.
constexpr std::size_t kLeastRegion = 3 * kHuge;

std::size_t region_size(std::size_t capacity) { return std::max(kLeastRegion, (capacity + kHuge - 1) / kHuge * kHuge); }

// A region of whole huge pages, aligned to one, so that all of it can be backed by them.
char* map_region(std::size_t size) {
  void* mapped = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const auto tail = start + size + kHuge - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  advise_huge_pages(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<char*>(aligned);
}

class Pool {
 public:
  static Pool& global() {
    static Pool* pool = new Pool;  // never destroyed: buffers may be released during exit
    return *pool;
  }

  // A region of at least `capacity` bytes: the smallest kept one that fits, else a fresh one.
  std::pair<char*, std::size_t> take(std::size_t capacity) {
    const std::size_t size = region_size(capacity);
    {
      std::lock_guard lock(mutex_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->second >= size && (best == free_.end() || it->second < best->second)) best = it;
      if (best != free_.end()) {
        const auto region = *best;
        free_.erase(best);
        kept_ -= region.second;
        return region;
      }
    }
    return {map_region(size), size};
  }

  void release_kept() {
    std::vector<std::pair<char*, std::size_t>> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(free_);
      kept_ = 0;
    }
    for (const auto& [data, size] : kept) ::munmap(data, size);
  }

  void give(char* data, std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      if (kept_ + size <= kKeep) {
        free_.emplace_back(data, size);
        kept_ += size;
        return;
      }
    }
    ::munmap(data, size);
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<char*, std::size_t>> free_;
  std::size_t kept_ = 0;
};

}  // namespace

void advise_huge_pages(void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  const auto start = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void release_pooled_buffers() { Pool::global().release_kept(); }

Bytes::Bytes(std::string_view bytes) : Bytes(with_capacity(bytes.size())) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
  size_ = bytes.size();
}

Bytes Bytes::with_capacity(std::size_t capacity) {
  Bytes out;
  if (capacity >= kPooledFrom) {
    std::tie(out.data_, out.capacity_) = Pool::global().take(capacity);
  } else if (capacity > 0) {
    out.data_ = new char[capacity];
    out.capacity_ = capacity;
  }
  return out;
}

Bytes::Bytes(Bytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Bytes& Bytes::operator=(Bytes&& other) noexcept {
  Bytes gone(std::move(*this));
  data_ = std::exchange(other.data_, nullptr);
  size_ = std::exchange(other.size_, 0);
  capacity_ = std::exchange(other.capacity_, 0);
  return *this;
}

Bytes::~Bytes() {
  if (capacity_ >= kPooledFrom)
    Pool::global().give(data_, capacity_);
  else
    delete[] data_;
}

void Bytes::set_size(std::size_t size) { size_ = std::min(size, capacity_); }

}  // namespace cv
