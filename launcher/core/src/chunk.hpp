#pragma once
// Content-addressed chunks: digests, the checked chunk decoder and bounded Zstandard decoding of documents.

#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"
#include "manifest.hpp"

namespace cv {

// Two lower-case hexadecimal characters per byte, high half first.
std::string hex_lower(std::string_view bytes);
// Standard Base64 with padding.
std::string base64(std::string_view bytes);

// The SHA-256 digest of `bytes`: its 32 bytes, or as 64 lower-case hexadecimal characters.
std::string sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// Decodes one stored chunk to exactly `s` (at most kChunkLimit) bytes whose digest is `h`. A wrong length or digest
// fails with the code "hash-mismatch"; the output never grows past `s` + 1 bytes, whatever the frame claims.
Result<std::string> decode_chunk(std::string_view stored, std::string_view h, std::uint64_t s);

// Decodes a Zstandard document of at most `limit` bytes; more fails with "zstd payload exceeds limit ({} bytes)".
Result<std::string> decode_zstd_bounded(std::string_view compressed, std::uint64_t limit);

// The chunk download's blocking-pool job: it owns the fetched bytes and the hash, so both are released as soon as
// the decode ends, and gives the result of `decode_chunk` unchanged. Callers run it on the blocking pool.
Result<std::string> decode_chunk_blocking(std::string stored, std::string h, std::uint64_t s);

}  // namespace cv
