#include "chunk.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "memory.hpp"

namespace cv {
namespace {

// Nothing accepted is larger than 64 MiB, so no honest frame needs a larger window; refusing bigger windows keeps
// a hostile frame header from making the decoder allocate gigabytes.
constexpr int kWindowLogMax = 26;
static_assert((1ull << kWindowLogMax) == kChunkLimit);

struct FreeDctx {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, FreeDctx>;

// A decoder for `input`, or the error when its first frame header cannot be read.
Result<Dctx> start_decoder(std::string_view input, bool stable_output) {
  ZSTD_frameHeader header{};
  const std::size_t status = ZSTD_getFrameHeader(&header, input.data(), input.size());
  if (ZSTD_isError(status)) return fail("zstd: {}", ZSTD_getErrorName(status));
  if (status != 0) return fail("zstd: incomplete frame header");
  Dctx dctx(ZSTD_createDCtx());
  if (!dctx) return fail("zstd: cannot allocate a decoder");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, stable_output ? 1 : 0);
  return dctx;
}

enum class Stop { ended, full };

// Decodes until every frame of the input has ended or `out` is full. Input that runs out mid-frame is an error.
Result<Stop> decode_into(ZSTD_DCtx* dctx, ZSTD_inBuffer& in, ZSTD_outBuffer& out) {
  std::size_t pending = 1;  // non-zero while the current frame is unfinished
  while (pending != 0 || in.pos < in.size) {
    if (out.pos == out.size) return Stop::full;
    pending = ZSTD_decompressStream(dctx, &out, &in);
    // Only a fixed output buffer gives dstSize_tooSmall: a frame that declares more bytes than the chunk has.
    if (ZSTD_getErrorCode(pending) == ZSTD_error_dstSize_tooSmall) return fail(Error::with_code("hash-mismatch"));
    if (ZSTD_isError(pending)) return fail(Error(ZSTD_getErrorName(pending)));
    if (pending != 0 && in.pos == in.size && out.pos < out.size) return fail("incomplete frame");
  }
  return Stop::ended;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0x0f];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string sha256_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // EVP picks the processor's SHA instructions where present.
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

Result<std::string> decode_chunk(std::string_view stored, std::string_view h, std::uint64_t s) {
  if (s > kChunkLimit) return fail("chunk size {} exceeds limit {}", s, kChunkLimit);
  auto dctx = start_decoder(stored, true);
  if (!dctx) return fail(std::move(dctx.error()));
  // One buffer of s + 1 bytes that zstd decodes straight into: its pages are only touched as output arrives, so
  // a chunk that fails early costs little, and there is neither a copy chain nor a second window buffer.
  Result<Stop> stop = Stop::ended;
  std::string out;
  out.resize_and_overwrite(s + 1, [&](char* data, std::size_t size) {
    advise_huge_pages(data, size);
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    ZSTD_outBuffer buffer{data, size, 0};
    stop = decode_into(dctx->get(), in, buffer);
    return buffer.pos;
  });
  if (!stop) return fail(std::move(stop.error()));
  if (out.size() != s || sha256_hex(out) != h) return fail(Error::with_code("hash-mismatch"));
  return out;
}

Result<std::string> decode_zstd_bounded(std::string_view compressed, std::uint64_t limit) {
  auto dctx = start_decoder(compressed, false);
  if (!dctx) return fail(std::move(dctx.error()));
  // Documents are small and the limit may be huge: the buffer grows with the output, up to limit + 1 bytes.
  const std::uint64_t bound = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    const std::size_t produced = out.size();
    out.resize(std::min<std::uint64_t>(bound, std::max<std::uint64_t>(produced * 2, ZSTD_DStreamOutSize())));
    ZSTD_outBuffer buffer{out.data(), out.size(), produced};
    auto stop = decode_into(dctx->get(), in, buffer);
    if (!stop) return fail(std::move(stop.error()));
    if (buffer.pos > limit) return fail("zstd payload exceeds limit ({} bytes)", limit);
    out.resize(buffer.pos);
    if (*stop == Stop::ended) return out;
  }
}

Result<std::string> decode_chunk_blocking(std::string stored, std::string h, std::uint64_t s) {
  auto result = decode_chunk(stored, h, s);
  {
    // Let go of the fetched bytes here, on the blocking pool, before the result travels back.
    const auto drop_stored = std::move(stored);
    const auto drop_h = std::move(h);
  }
  return result;
}

}  // namespace cv
