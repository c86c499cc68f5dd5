#pragma once
// Large byte buffers (chunks of up to 64 MiB). A fresh buffer is touched one page fault at a time, which
// dominates the cost of a chunk on some machines: buffers are backed by huge pages where the system offers them,
// and the buffers of chunks are recycled through a pool, so their pages are touched once per run, not per chunk.

#include <cstddef>
#include <string_view>

namespace cv {

// Asks for huge pages over the whole 2 MiB blocks inside [data, data + size); call it before the bytes are
// first written. Advice only: nothing changes where the system does not offer it.
void advise_huge_pages(void* data, std::size_t size);

// Gives the released buffers that the pool keeps for reuse back to the system; an install ends with this.
void release_pooled_buffers();

// Bytes of the pool's regions: held by live buffers, kept for reuse, and the most held at once since the last
// release_pooled_buffers. in_use + kept never exceeds peak.
struct PoolUse {
  std::size_t in_use = 0;
  std::size_t kept = 0;
  std::size_t peak = 0;
};
PoolUse pool_use();

// The bytes of one chunk in a buffer from the pool, which gets the buffer back when they are dropped.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string_view bytes);
  // Room for `capacity` bytes, none of them in use yet.
  static Bytes with_capacity(std::size_t capacity);
  Bytes(Bytes&& other) noexcept;
  Bytes& operator=(Bytes&& other) noexcept;
  ~Bytes();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  // The first `size` bytes (at most the capacity) are the content.
  void set_size(std::size_t size);
  operator std::string_view() const { return {data_, size_}; }
  friend bool operator==(const Bytes& a, std::string_view b) { return std::string_view(a) == b; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace cv
