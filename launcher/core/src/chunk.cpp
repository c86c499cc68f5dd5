#include "chunk.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>
#include <zstd_errors.h>

#include "digest.hpp"
#include "memory.hpp"

namespace cv {
namespace {

// Nothing accepted is larger than 64 MiB, so no honest frame needs a larger window; refusing bigger windows keeps
// a hostile frame header from making the decoder allocate gigabytes.
constexpr int kWindowLogMax = 26;
static_assert((1ull << kWindowLogMax) == kChunkLimit);

// The pieces a decoder with a sink hands over.
constexpr std::size_t kSinkPiece = 128 << 10;

struct FreeDctx {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, FreeDctx>;

// Whether `input` starts with a whole frame header (false: more bytes are needed), or the error when it cannot.
[[nodiscard]] Result<bool> frame_header_complete(std::string_view input) {
  ZSTD_frameHeader header{};
  const std::size_t status = ZSTD_getFrameHeader(&header, input.data(), input.size());
  if (ZSTD_isError(status)) return fail("zstd: {}", ZSTD_getErrorName(status));
  return status == 0;
}

// A decoder for `input`, or the error when its first frame header cannot be read.
[[nodiscard]] Result<Dctx> start_decoder(std::string_view input, bool stable_output) {
  const bool complete = CV_TRY(frame_header_complete(input));
  if (!complete) return fail("zstd: incomplete frame header");
  Dctx dctx(ZSTD_createDCtx());
  if (!dctx) return fail("zstd: cannot allocate a decoder");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, stable_output ? 1 : 0);
  return dctx;
}

enum class Stop { ended, full };

// Decodes until every frame of the input has ended or `out` is full. Input that runs out mid-frame is an error.
[[nodiscard]] Result<Stop> decode_into(ZSTD_DCtx* dctx, ZSTD_inBuffer& in, ZSTD_outBuffer& out) {
  std::size_t pending = 1;  // non-zero while the current frame is unfinished
  std::optional<Error> fault;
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

struct ChunkDecoder::State {
  std::string h;
  std::uint64_t s = 0;
  std::string head;  // stored bytes held while the frame header is incomplete
  Dctx dctx;
  ZSTD_outBuffer out{};
  Sink sink;           // when set, `out` is a piece buffer emptied into it after each step
  std::string piece;   // the sink's piece buffer
  std::uint64_t produced = 0;
  std::size_t pending = 1;  // non-zero while the current frame is unfinished
  std::optional<Error> fault;
  Sha256 sha;

  [[nodiscard]] Status decode(std::string_view stored) {
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    while (produced < s + 1) {
      if (sink) out = {piece.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), s + 1 - produced)), 0};
      const std::size_t before = out.pos;
      pending = ZSTD_decompressStream(dctx.get(), &out, &in);
      // Only a fixed output buffer gives dstSize_tooSmall: a frame that declares more bytes than the chunk has.
      if (ZSTD_getErrorCode(pending) == ZSTD_error_dstSize_tooSmall) return fail(Error::with_code("hash-mismatch"));
      if (ZSTD_isError(pending)) return fail(Error(ZSTD_getErrorName(pending)));
      const std::string_view output(static_cast<const char*>(out.dst) + before, out.pos - before);
      sha.update(output);
      produced += output.size();
      if (sink && !output.empty()) CV_TRY(sink(output));
      // A full piece buffer may leave decoded bytes inside the decoder even when the input is used up.
      if (in.pos == in.size && out.pos < out.size) break;
    }
    return {};
  }
};

ChunkDecoder::ChunkDecoder(std::string_view h, std::uint64_t s, char* out) : state_(std::make_unique<State>()) {
  state_->h = h;
  state_->s = s;
  state_->out = {out, static_cast<std::size_t>(s + 1), 0};
}

ChunkDecoder::ChunkDecoder(std::string_view h, std::uint64_t s, Sink sink) : state_(std::make_unique<State>()) {
  state_->h = h;
  state_->s = s;
  state_->sink = std::move(sink);
  state_->piece.resize(kSinkPiece);
}

ChunkDecoder::~ChunkDecoder() = default;

void ChunkDecoder::feed(std::string_view stored) {
  State& st = *state_;
  if (st.fault) return;
  if (!st.dctx) {
    // The frame header may come split over the first pieces; only then are they put together.
    if (!st.head.empty() || stored.size() < ZSTD_FRAMEHEADERSIZE_MAX) {
      st.head.append(stored);
      stored = st.head;
    }
    auto complete = frame_header_complete(stored);
    if (!complete) {
      st.fault = std::move(complete.error());
      return;
    }
    if (!*complete) return;
    auto dctx = start_decoder(stored, !st.sink);
    if (!dctx) {
      st.fault = std::move(dctx.error());
      return;
    }
    st.dctx = std::move(*dctx);
  }
  if (auto decoded = st.decode(stored); !decoded) st.fault = std::move(decoded.error());
  st.head = {};
}

Result<std::uint64_t> ChunkDecoder::finish() {
  State& st = *state_;
  if (st.fault) return fail(std::move(*st.fault));
  if (!st.dctx) return fail(start_decoder(st.head, true).error());
  // A frame cut short is an error unless the output is already past `s`.
  if (st.produced <= st.s && st.pending != 0) return fail("incomplete frame");
  if (st.produced != st.s || st.sha.hex() != st.h) return fail(Error::with_code("hash-mismatch"));
  return st.s;
}

Result<std::string> decode_chunk(std::string_view stored, std::string_view h, std::uint64_t s) {
  if (s > kChunkLimit) return fail("chunk size {} exceeds limit {}", s, kChunkLimit);
  // One buffer of s + 1 bytes that zstd decodes straight into: its pages are only touched as output arrives, so
  // a chunk that fails early costs little, and there is neither a copy chain nor a second window buffer.
  Result<std::uint64_t> decoded = 0;
  std::string out;
  out.resize_and_overwrite(s + 1, [&](char* data, std::size_t size) -> std::size_t {
    advise_huge_pages(data, size);
    ChunkDecoder decoder(h, s, data);
    decoder.feed(stored);
    decoded = decoder.finish();
    return decoded ? *decoded : 0;
  });
  if (!decoded) return fail(std::move(decoded.error()));
  return out;
}

Result<std::string> decode_zstd_bounded(std::string_view compressed, std::uint64_t limit) {
  const auto dctx = CV_TRY(start_decoder(compressed, false));
  // Documents are small and the limit may be huge: the buffer grows with the output, up to limit + 1 bytes.
  const std::uint64_t bound = limit == UINT64_MAX ? limit : limit + 1;
  std::string out;
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  for (;;) {
    const std::size_t produced = out.size();
    out.resize(std::min<std::uint64_t>(bound, std::max<std::uint64_t>(produced * 2, ZSTD_DStreamOutSize())));
    ZSTD_outBuffer buffer{out.data(), out.size(), produced};
    const Stop stop = CV_TRY(decode_into(dctx.get(), in, buffer));
    if (buffer.pos > limit) return fail("zstd payload exceeds limit ({} bytes)", limit);
    out.resize(buffer.pos);
    if (stop == Stop::ended) return out;
  }
}

}  // namespace cv
