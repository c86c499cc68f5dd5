#pragma once
// Deterministic bytes for test builds: the same key, size and kind always give the same content.

#include <cstdint>
#include <string>

namespace cv::genbuild {

// How well a chunk compresses: random bytes hardly at all, compressible ones several times, mixed ones in between.
enum class Kind { random, compressible, mixed };

// A small fast generator (xoshiro256**), seeded through splitmix64 so that near keys give unrelated streams.
class Rng {
 public:
  explicit Rng(std::uint64_t seed);
  std::uint64_t next();
  // A number in [0, bound).
  std::uint64_t below(std::uint64_t bound) { return next() % bound; }

 private:
  std::uint64_t state_[4];
};

// Combines a seed with further numbers into a new key.
std::uint64_t derive_key(std::uint64_t seed, std::uint64_t a, std::uint64_t b = 0);

// Replaces `out` with `size` bytes of the given kind determined by `key` alone. `out` keeps its capacity, so a
// worker that reuses its buffer touches no fresh memory.
void fill(std::string& out, std::uint64_t key, std::uint64_t size, Kind kind);

}  // namespace cv::genbuild
