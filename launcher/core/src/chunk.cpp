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

// The pieces a decoder without a room of its own hands over.
constexpr std::size_t kPiece = 128 << 10;

struct FreeDctx {
  void operator()(ZSTD_DCtx* dctx) const { ZSTD_freeDCtx(dctx); }
};
using Dctx = std::unique_ptr<ZSTD_DCtx, FreeDctx>;

// Whether `input` starts with a whole frame header (false: more bytes are needed), or the error when it cannot.
Result<bool> frame_header_complete(std::string_view input) {
  ZSTD_frameHeader header{};
  const std::size_t status = ZSTD_getFrameHeader(&header, input.data(), input.size());
  if (ZSTD_isError(status)) return fail("zstd: {}", ZSTD_getErrorName(status));
  return status == 0;
}

// The decoder and piece buffer of a decoding that ended on this thread, for the next one: making them afresh for
// every chunk costs more than decoding a small one. A decoder that grew a large window is not kept, so that a
// thread holds little once its large chunks are done.
struct Spare {
  Dctx dctx;
  std::string piece;
};
thread_local Spare t_spare;
constexpr std::size_t kKeptDecoder = 2u << 20;

// A decoder for `input` (the spare one when there is one), or the error when its first frame header cannot be
// read.
Result<Dctx> start_decoder(std::string_view input, bool stable_output) {
  const bool complete = CV_TRY(frame_header_complete(input));
  if (!complete) return fail("zstd: incomplete frame header");
  Dctx dctx = t_spare.dctx ? std::move(t_spare.dctx) : Dctx(ZSTD_createDCtx());
  if (!dctx) return fail("zstd: cannot allocate a decoder");
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kWindowLogMax);
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_stableOutBuffer, stable_output ? 1 : 0);
  return dctx;
}

// The one decoding loop of this module: a Zstandard stream decoded as its stored bytes arrive, stopped after
// `bound` bytes of output. The output goes into a room of `bound` bytes that the caller owns, or through a piece
// buffer; either way every run of new bytes is handed to `output`, whose failure ends the decoding.
class FrameStream {
 public:
  using Output = std::function<Status(std::string_view)>;

  FrameStream(std::uint64_t bound, char* room, Output output) : bound_(bound), output_(std::move(output)) {
    if (room) {
      out_ = {room, static_cast<std::size_t>(bound), 0};
    } else {
      piece_ = std::move(t_spare.piece);
      piece_.resize(kPiece);
    }
  }
  ~FrameStream() {
    if (dctx_ && !t_spare.dctx && ZSTD_sizeof_DCtx(dctx_.get()) <= kKeptDecoder) t_spare.dctx = std::move(dctx_);
    if (!piece_.empty() && t_spare.piece.empty()) t_spare.piece = std::move(piece_);
  }
  FrameStream(const FrameStream&) = delete;
  FrameStream& operator=(const FrameStream&) = delete;

  void feed(std::string_view stored) {
    if (fault_) return;
    if (!dctx_) {
      // The frame header may come split over the first pieces; only then are they put together.
      if (!head_.empty() || stored.size() < ZSTD_FRAMEHEADERSIZE_MAX) {
        head_.append(stored);
        stored = head_;
      }
      auto complete = frame_header_complete(stored);
      if (!complete) {
        fault_ = std::move(complete.error());
        return;
      }
      if (!*complete) return;
      auto dctx = start_decoder(stored, piece_.empty());
      if (!dctx) {
        fault_ = std::move(dctx.error());
        return;
      }
      dctx_ = std::move(*dctx);
    }
    if (auto decoded = decode(stored); !decoded) fault_ = std::move(decoded.error());
    head_ = {};
  }

  // After the last stored byte: the error that ended the decoding, or the stream ended inside a frame before
  // `bound` bytes were produced.
  Status end() {
    if (fault_) return fail(std::move(*fault_));
    if (!dctx_) return fail(start_decoder(head_, true).error());
    if (produced_ < bound_ && pending_ != 0) return fail("incomplete frame");
    return {};
  }

  std::uint64_t produced() const { return produced_; }

 private:
  Status decode(std::string_view stored) {
    ZSTD_inBuffer in{stored.data(), stored.size(), 0};
    while (produced_ < bound_) {
      // A frame that ended with the input holds nothing back. Asking the decoder again would start a new frame
      // with no bytes, and its size hint would read as an unfinished frame.
      if (pending_ == 0 && in.pos == in.size) break;
      if (!piece_.empty() && out_.pos == out_.size) {
        out_ = {piece_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), bound_ - produced_)), 0};
        held_ = 0;
      }
      const std::size_t before = out_.pos;
      pending_ = ZSTD_decompressStream(dctx_.get(), &out_, &in);
      // Only a fixed room gives dstSize_tooSmall: a frame that declares more bytes than the room has.
      if (ZSTD_getErrorCode(pending_) == ZSTD_error_dstSize_tooSmall) return fail(Error::with_code("hash-mismatch"));
      if (ZSTD_isError(pending_)) return fail(Error(ZSTD_getErrorName(pending_)));
      produced_ += out_.pos - before;
      // A piece is handed on once it is full or its frame ends, so that a file behind it is written in a few large
      // pieces rather than one per network read. Bytes still held when the input ends belong to an unfinished
      // frame, which fails anyway.
      if (piece_.empty() || out_.pos == out_.size || pending_ == 0) CV_TRY(hand_on());
      // Room left over means the decoder wants more input; a full output may still hold decoded bytes back.
      if (in.pos == in.size && out_.pos < out_.size) break;
    }
    return {};
  }

  Status hand_on() {
    const std::string_view output(static_cast<const char*>(out_.dst) + held_, out_.pos - held_);
    held_ = out_.pos;
    return output.empty() ? Status{} : output_(output);
  }

  std::uint64_t bound_;
  Output output_;
  std::string piece_;  // empty when the output goes into the caller's room
  std::string head_;   // stored bytes held while the frame header is incomplete
  Dctx dctx_;
  ZSTD_outBuffer out_{};
  std::size_t held_ = 0;  // where the bytes not yet handed on begin in `out_`
  std::uint64_t produced_ = 0;
  std::size_t pending_ = 1;  // non-zero while the current frame is unfinished
  std::optional<Error> fault_;
};

}  // namespace

struct ChunkDecoder::State {
  State(const Sha256Digest& h, std::uint64_t s, char* room, Sink sink)
      : h(h),
        s(s),
        sink(std::move(sink)),
        stream(s + 1, room, [this](std::string_view bytes) { return take(bytes); }) {}

  Status take(std::string_view bytes) {
    sha.update(bytes);
    return sink ? sink(bytes) : Status{};
  }

  Sha256Digest h;
  std::uint64_t s;
  Sink sink;
  Sha256 sha;
  FrameStream stream;
};

ChunkDecoder::ChunkDecoder(const Sha256Digest& h, std::uint64_t s, char* out)
    : state_(std::make_unique<State>(h, s, out, nullptr)) {}

ChunkDecoder::ChunkDecoder(const Sha256Digest& h, std::uint64_t s, Sink sink)
    : state_(std::make_unique<State>(h, s, nullptr, std::move(sink))) {}

ChunkDecoder::~ChunkDecoder() = default;

void ChunkDecoder::feed(std::string_view stored) { state_->stream.feed(stored); }

Result<std::uint64_t> ChunkDecoder::finish() {
  State& st = *state_;
  CV_TRY(st.stream.end());
  if (st.stream.produced() != st.s || st.sha.digest() != st.h) return fail(Error::with_code("hash-mismatch"));
  return st.s;
}

Result<std::string> decode_chunk(std::string_view stored, const Sha256Digest& h, std::uint64_t s) {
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
  std::string out;
  // Room for the whole payload when the frame states its size within a finite limit: a manifest of many files is
  // then neither copied each time the text outgrows its room nor held twice while it is (a 64 MiB document decodes
  // in about two thirds of the time, with a third less peak memory). It asks for no more than the limit lets the
  // output grow to anyway, and a size the frame does not deliver costs untouched pages only. An unknown size is a
  // value far above any limit; without a limit, the sender's word alone would decide how much is asked for.
  if (const auto size = ZSTD_getFrameContentSize(compressed.data(), compressed.size());
      limit != UINT64_MAX && size <= limit)
    out.reserve(static_cast<std::size_t>(size));
  FrameStream stream(limit == UINT64_MAX ? limit : limit + 1, nullptr, [&](std::string_view bytes) {
    out.append(bytes);
    return Status{};
  });
  stream.feed(compressed);
  CV_TRY(stream.end());
  if (stream.produced() > limit) return fail("zstd payload exceeds limit ({} bytes)", limit);
  return out;
}

}  // namespace cv
