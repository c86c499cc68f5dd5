#pragma once
// Content-addressed chunks: the checked chunk decoder and bounded Zstandard decoding of documents.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"

namespace cv {

// Decodes one stored chunk to exactly `s` (at most kChunkLimit) bytes whose digest is `h`. A wrong length or digest
// fails with the code "hash-mismatch"; the output never grows past `s` + 1 bytes, whatever the frame claims.
Result<std::string> decode_chunk(std::string_view stored, const Sha256Digest& h, std::uint64_t s);

// Decodes one chunk while its stored bytes arrive and hashes the output as it is produced: the stored bytes need
// no buffer of their own. The output goes into room for `s` + 1 bytes that the caller owns, or piece by piece to
// a sink, whose failure ends the decoding with its error. `s` is at most kChunkLimit.
class ChunkDecoder {
 public:
  using Sink = std::function<Status(std::string_view)>;
  ChunkDecoder(const Sha256Digest& h, std::uint64_t s, char* out);
  ChunkDecoder(const Sha256Digest& h, std::uint64_t s, Sink sink);
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  // The next stored bytes. A frame that cannot be decoded is told by `finish`, as if the bytes had been
  // decoded whole at the end; what follows the fault is not looked at.
  void feed(std::string_view stored);
  // After the last stored byte: the decoded length, which is `s`, or decode_chunk's errors.
  Result<std::uint64_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Decodes a Zstandard document of at most `limit` bytes; more fails with "zstd payload exceeds limit ({} bytes)".
Result<std::string> decode_zstd_bounded(std::string_view compressed, std::uint64_t limit);

}  // namespace cv
