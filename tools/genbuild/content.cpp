#include "content.hpp"

#include <algorithm>
#include <cstring>

namespace cv::genbuild {
namespace {

std::uint64_t splitmix(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

void fill_random(char* out, std::uint64_t size, Rng& rng) {
  std::uint64_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t word = rng.next();
    std::memcpy(out + i, &word, 8);
  }
  if (i < size) {
    const std::uint64_t word = rng.next();
    std::memcpy(out + i, &word, size - i);
  }
}

// Pieces copied from a small random dictionary, now and then a few random bytes: text-like redundancy that a fast
// compressor finds.
void fill_compressible(char* out, std::uint64_t size, Rng& rng) {
  char dictionary[1024];
  fill_random(dictionary, sizeof dictionary, rng);
  std::uint64_t i = 0;
  while (i < size) {
    const std::uint64_t length = std::min<std::uint64_t>(size - i, 16 + rng.below(240));
    if (rng.below(16) == 0) {
      fill_random(out + i, std::min<std::uint64_t>(length, 8), rng);
      i += std::min<std::uint64_t>(length, 8);
      continue;
    }
    std::memcpy(out + i, dictionary + rng.below(sizeof dictionary - length + 1), length);
    i += length;
  }
}

// Segments of 64 KiB, each random or compressible.
void fill_mixed(char* out, std::uint64_t size, Rng& rng) {
  constexpr std::uint64_t kSegment = 64 << 10;
  for (std::uint64_t i = 0; i < size; i += kSegment) {
    const std::uint64_t length = std::min(kSegment, size - i);
    if (rng.below(2))
      fill_random(out + i, length, rng);
    else
      fill_compressible(out + i, length, rng);
  }
}

}  // namespace

Rng::Rng(std::uint64_t seed) {
  for (auto& word : state_) word = splitmix(seed);
}

std::uint64_t Rng::next() {
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

std::uint64_t derive_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b) {
  std::uint64_t x = seed;
  x ^= splitmix(x) + a;
  x ^= splitmix(x) + b;
  return splitmix(x);
}

void fill(std::string& out, std::uint64_t key, std::uint64_t size, Kind kind) {
  Rng rng(key);
  // libstdc++ 12 hands resize_and_overwrite a doubled capacity instead of `size` when it has to grow the buffer
  // less than twofold; with room reserved first it passes `size` as asked.
  out.reserve(size);
  out.resize_and_overwrite(size, [&](char* data, std::size_t n) {
    switch (kind) {
      case Kind::random:
        fill_random(data, n, rng);
        break;
      case Kind::compressible:
        fill_compressible(data, n, rng);
        break;
      case Kind::mixed:
        fill_mixed(data, n, rng);
        break;
    }
    return n;
  });
}

}  // namespace cv::genbuild
