#include "memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace cv {
namespace {

constexpr std::size_t kHuge = 2u << 20;
// Smaller buffers come from the heap: a region of their own would waste a huge page on a few kilobytes.
constexpr std::size_t kPooledFrom = 1u << 20;
// Every region holds a chunk of up to 4 MiB (and the decoder's extra byte), the common size, so that any
// released region serves the next such chunk.
constexpr std::size_t kLeastRegion = 3 * kHuge;

std::size_t region_size(std::size_t capacity) { return std::max(kLeastRegion, (capacity + kHuge - 1) / kHuge * kHuge); }

// A region of whole huge pages, aligned to one, so that all of it can be backed by them; nothing when the system
// has no room for it.
char* map_region(std::size_t size) {
  void* mapped = ::mmap(nullptr, size + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const auto aligned = (start + kHuge - 1) & ~(kHuge - 1);
  if (aligned > start) ::munmap(mapped, aligned - start);
  if (const auto tail = start + size + kHuge - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  advise_huge_pages(reinterpret_cast<void*>(aligned), size);
  return reinterpret_cast<char*>(aligned);
}

using Region = std::pair<char*, std::size_t>;

// Released regions are kept for reuse until the install ends: a fresh region costs the kernel zeroing its pages
// again. What the pool holds, in use and kept, never exceeds the most that was in use at once: a buffer that no
// kept region fits gives kept ones back to the system before its own is mapped.
class Pool {
 public:
  static Pool& global() {
    static Pool* pool = new Pool;  // never destroyed: buffers may be released during exit
    return *pool;
  }

  // A region of at least `capacity` bytes: the smallest kept one that fits, else a fresh one.
  Region take(std::size_t capacity) {
    const std::size_t size = region_size(capacity);
    std::vector<Region> dropped;
    std::size_t peak_before = 0;
    {
      std::lock_guard lock(mutex_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->second >= size && (best == free_.end() || it->second < best->second)) best = it;
      if (best != free_.end()) {
        const Region region = *best;
        free_.erase(best);
        use_.kept -= region.second;
        use_.in_use += region.second;
        return region;
      }
      use_.in_use += size;
      peak_before = use_.peak;
      use_.peak = std::max(use_.peak, use_.in_use);
      // The smallest go first: a larger kept region serves more of the buffers to come.
      std::ranges::sort(free_, std::greater{}, &Region::second);
      while (use_.kept + use_.in_use > use_.peak) {
        dropped.push_back(free_.back());
        use_.kept -= free_.back().second;
        free_.pop_back();
      }
    }
    for (const auto& [data, region] : dropped) ::munmap(data, region);
    char* data = map_region(size);
    if (!data) {
      forget(size, peak_before);
      throw std::bad_alloc();
    }
    return {data, size};
  }

  void give(char* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    free_.emplace_back(data, size);
    use_.in_use -= size;
    use_.kept += size;
  }

  // The next install's peak starts from what is still in use.
  void release_kept() {
    std::vector<Region> kept;
    {
      std::lock_guard lock(mutex_);
      kept.swap(free_);
      use_.kept = 0;
      use_.peak = use_.in_use;
    }
    for (const auto& [data, size] : kept) ::munmap(data, size);
  }

  // A region counted in use that could not be mapped was never held.
  void forget(std::size_t size, std::size_t peak_before) {
    std::lock_guard lock(mutex_);
    use_.in_use -= size;
    use_.peak = std::max(peak_before, use_.in_use + use_.kept);
  }

  PoolUse use() {
    std::lock_guard lock(mutex_);
    return use_;
  }

 private:
  std::mutex mutex_;
  std::vector<Region> free_;
  PoolUse use_;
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

PoolUse pool_use() { return Pool::global().use(); }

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
