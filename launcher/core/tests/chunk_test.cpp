#include "chunk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <optional>

#include "digest.hpp"

namespace cv {
namespace {

// A frame without a declared size, written as a stream: what a hostile or careless host can send.
std::string stream_frame(std::uint64_t zeros, std::string_view tail = {}, int window_log = 0) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  if (window_log) ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, window_log);
  const std::string block(std::min<std::uint64_t>(zeros, 1 << 20), '\0');
  std::string out;
  std::string buffer(ZSTD_CStreamOutSize(), '\0');
  auto feed = [&](std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &ob, &in, mode);
      out.append(buffer.data(), ob.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) break;
    }
  };
  for (std::uint64_t done = 0; done < zeros; done += block.size())
    feed(std::string_view(block).substr(0, std::min<std::uint64_t>(block.size(), zeros - done)), ZSTD_e_continue);
  feed(tail, ZSTD_e_continue);
  feed({}, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  return out;
}

std::string frame(std::string_view raw) {
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

std::string error_of(const Result<std::string>& result) { return result ? "ok" : result.error().render(); }

TEST(DecodeChunk, GivesExactlyTheNamedBytes) {
  const std::string raw = "chunk payload " + std::string(5000, 'x');
  auto decoded = decode_chunk(frame(raw), Sha256Digest::of(raw), raw.size());
  ASSERT_TRUE(decoded) << decoded.error().render();
  EXPECT_EQ(*decoded, raw);
  // Concatenated frames are one valid stream.
  EXPECT_EQ(error_of(decode_chunk(frame("ab") + frame("cd"), Sha256Digest::of("abcd"), 4)), "ok");
  auto empty = decode_chunk(frame(""), Sha256Digest::of(""), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DecodeChunk, Failures) {
  const std::string raw = "0123456789";
  const Sha256Digest h = Sha256Digest::of(raw);
  const std::string z = frame(raw);
  std::string flipped = stream_frame(0, raw);
  flipped[flipped.size() / 2] ^= 0x5a;
  struct Case {
    std::string name, stored;
    Sha256Digest h;
    std::uint64_t s;
    std::string error;
  };
  const Case cases[] = {
      {"one byte more than s", z, Sha256Digest::of("012345678"), 9, "hash-mismatch"},
      {"one byte less than s", z, h, 11, "hash-mismatch"},
      {"frame declares far more than s", z, Sha256Digest::of("0123"), 4, "hash-mismatch"},
      {"wrong digest", frame("0123456780"), h, 10, "hash-mismatch"},
      {"size over the limit", z, h, kChunkLimit + 1, "chunk size 67108865 exceeds limit 67108864"},
      {"not zstd", "plain text, not a frame", h, 10, "zstd: Unknown frame descriptor"},
      {"no bytes", "", h, 10, "zstd: incomplete frame header"},
      {"cut inside the header", z.substr(0, 3), h, 10, "zstd: incomplete frame header"},
      {"cut inside the frame", z.substr(0, z.size() - 2), h, 10, "incomplete frame"},
      {"cut stream", stream_frame(1 << 20).substr(0, 40), Sha256Digest::of(std::string(1 << 20, '\0')), 1 << 20,
       "incomplete frame"},
      {"garbage after the frame", z + "junk", h, 10, "Unknown frame descriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_chunk(c.stored, c.h, c.s)), c.error) << c.name;
  EXPECT_FALSE(decode_chunk(flipped, h, 10)) << "corrupt frame";
}

TEST(DecodeChunk, AcceptsTheLargestChunk) {
  const std::string raw(kChunkLimit, '\x07');
  EXPECT_EQ(error_of(decode_chunk(frame(raw), Sha256Digest::of(raw), kChunkLimit)), "ok");
}

TEST(DecodeChunk, RefusesWindowsLargerThanAnyChunk) {
  const std::string raw = "small content in a frame that asks for a huge window";
  const std::string too_large = stream_frame(0, raw, 27);
  EXPECT_EQ(error_of(decode_chunk(too_large, Sha256Digest::of(raw), raw.size())),
            "Frame requires too much memory for decoding");
  EXPECT_EQ(error_of(decode_zstd_bounded(too_large, kChunkLimit)), "Frame requires too much memory for decoding");
  EXPECT_EQ(error_of(decode_chunk(stream_frame(0, raw, 26), Sha256Digest::of(raw), raw.size())), "ok");
}

// A gigabyte of zeros in a few kilobytes: the decoder stops one byte past the named size, and the process never
// holds more than a few megabytes for it. Runs in a child process so its peak memory can be measured.
TEST(DecodeChunk, BombStopsAtTheNamedSizeWithBoundedMemory) {
  const std::string bomb = stream_frame(1ull << 30);
  ASSERT_LT(bomb.size(), 1u << 20);
  EXPECT_EXIT(
      {
        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        auto decoded = decode_chunk(bomb, Sha256Digest::of(std::string(4096, '\0')), 4096);
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const bool refused = !decoded && decoded.error().code() == "hash-mismatch";
        const long grown_kib = after.ru_maxrss - before.ru_maxrss;
        std::exit(refused && grown_kib < 16 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(error_of(decode_zstd_bounded(bomb, 1 << 20)), "zstd payload exceeds limit (1048576 bytes)");
}

TEST(DecodeZstdBounded, LimitIsInclusive) {
  const std::string at_limit = stream_frame(kChunkLimit);
  auto decoded = decode_zstd_bounded(at_limit, kChunkLimit);
  ASSERT_TRUE(decoded) << decoded.error().render();
  EXPECT_EQ(decoded->size(), kChunkLimit);
  EXPECT_EQ(error_of(decode_zstd_bounded(stream_frame(kChunkLimit + 1), kChunkLimit)),
            "zstd payload exceeds limit (67108864 bytes)");
  EXPECT_EQ(error_of(decode_zstd_bounded(frame("{}"), UINT64_MAX)), "ok");
  EXPECT_EQ(error_of(decode_zstd_bounded("", 10)), "zstd: incomplete frame header");
  // A header that claims 2^50 bytes and nothing behind it fails as a short frame, whatever the limit.
  std::string claim = "\x28\xb5\x2f\xfd\xe0";
  for (int i = 0; i < 8; ++i) claim += static_cast<char>(i == 6 ? 0x04 : 0);
  for (const std::uint64_t limit : {std::uint64_t{1} << 20, UINT64_MAX})
    EXPECT_NE(error_of(decode_zstd_bounded(claim, limit)), "ok") << limit;
}

TEST(ChunkDecoder, PiecesOfAnySizeGiveTheWholeDecodeResult) {
  const std::string raw = std::string(300000, 'x') + "tail";
  const std::string stored = frame(raw) + frame("more");
  const std::string whole = raw + "more";
  struct Case {
    Sha256Digest h;
    std::uint64_t s;
    std::string_view stored;
    std::string outcome;
  };
  const Case cases[] = {
      {Sha256Digest::of(whole), whole.size(), stored, "ok"},
      {Sha256Digest::of(whole), whole.size() - 1, stored, "hash-mismatch"},
      {Sha256Digest::of(whole), whole.size() + 1, stored, "hash-mismatch"},
      {Sha256Digest::of("abd"), whole.size(), stored, "hash-mismatch"},
      {Sha256Digest::of(whole), whole.size(), std::string_view(stored).substr(0, stored.size() - 3),
       "incomplete frame"},
      {Sha256Digest::of(whole), whole.size(), std::string_view(stored).substr(0, 3), "zstd: incomplete frame header"},
      {Sha256Digest::of(whole), whole.size(), "not zstd at all", "zstd: Unknown frame descriptor"},
  };
  for (const Case& c : cases)
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, c.stored.size()}) {
      SCOPED_TRACE(fmt::format("{} in pieces of {}", c.outcome, piece));
      std::string out(c.s + 1, '\0');
      ChunkDecoder decoder(c.h, c.s, out.data());
      // The same through a sink, whose pieces are smaller than the output of one stored piece.
      std::string sunk;
      ChunkDecoder sinking(c.h, c.s, [&](std::string_view bytes) {
        sunk.append(bytes);
        return Status{};
      });
      for (std::size_t at = 0; at < c.stored.size(); at += piece) {
        decoder.feed(c.stored.substr(at, piece));
        sinking.feed(c.stored.substr(at, piece));
      }
      const auto decoded = decoder.finish();
      const auto sunk_decoded = sinking.finish();
      EXPECT_EQ(decoded ? "ok" : decoded.error().render(), c.outcome);
      EXPECT_EQ(sunk_decoded ? "ok" : sunk_decoded.error().render(), c.outcome);
      EXPECT_EQ(error_of(decode_chunk(c.stored, c.h, c.s)), c.outcome);
      EXPECT_LE(sunk.size(), c.s + 1);
      if (decoded) {
        EXPECT_EQ(out.substr(0, *decoded), whole);
        EXPECT_EQ(sunk, whole);
      }
    }
}

// Content of `size` bytes that compresses well, or hardly at all.
std::string content(std::size_t size, bool compressible) {
  std::string raw(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull + size;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    raw[i] = compressible ? "moltrix chunk "[i % 14] ^ static_cast<char>((i >> 12) & 3) : static_cast<char>(x >> 56);
  }
  return raw;
}

// Output buffers that the table's runs share: fresh buffers of 64 MiB would cost more in page faults than the
// decoding itself.
struct Buffers {
  std::string room, sunk;
};

// Decodes `stored` fed in pieces of `piece` bytes, into a room of its own or through a sink; the outcome and the
// bytes that came out.
std::pair<std::string, std::string_view> decode_in_pieces(std::string_view stored, const Sha256Digest& h,
                                                          std::uint64_t s, std::size_t piece, bool sink,
                                                          Buffers& buffers) {
  std::optional<ChunkDecoder> decoder;
  if (sink) {
    buffers.sunk.clear();
    decoder.emplace(h, s, [&](std::string_view bytes) {
      buffers.sunk.append(bytes);
      return Status{};
    });
  } else {
    if (buffers.room.size() < s + 1) buffers.room.resize(s + 1);
    decoder.emplace(h, s, buffers.room.data());
  }
  for (std::size_t at = 0; at < stored.size(); at += piece) decoder->feed(stored.substr(at, piece));
  const auto decoded = decoder->finish();
  const std::string_view out =
      sink ? std::string_view(buffers.sunk) : std::string_view(buffers.room).substr(0, decoded ? *decoded : 0);
  return {decoded ? "ok" : decoded.error().render(), out};
}

// Every size around the decoder's piece and the sizes real builds cut chunks at, both kinds of content, split
// every way the network may split a body, into memory and through a sink: the same outcome every time. Errors
// are checked on every path, though not in every split.
class ChunkSizes : public ::testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ChunkSizes, SameResultForEverySplitAndOutput) {
  const auto [size, compressible] = GetParam();
  const std::size_t pieces[] = {1, 1000, 16 << 10, 16389, 128 << 10, 1 << 20, SIZE_MAX};
  Buffers buffers;
  const std::string raw = content(size, compressible);
  const Sha256Digest h = Sha256Digest::of(raw);
  const std::string stored = frame(raw);
  const std::string garbage = stored + "junk";
  std::string corrupt = stored;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  struct Variant {
    std::string name;
    std::string_view stored;
    std::uint64_t s;
    std::string outcome;  // empty: any error
  };
  const Variant variants[] = {
      {"whole", stored, size, "ok"},
      {"one byte more than s", stored, size - 1, "hash-mismatch"},
      {"one byte less than s", stored, size + 1, "hash-mismatch"},
      {"cut short", std::string_view(stored).substr(0, stored.size() - 1), size, "incomplete frame"},
      {"trailing garbage", garbage, size, "Unknown frame descriptor"},
      {"corrupt", corrupt, size, ""},
  };
  for (const Variant& v : variants)
    for (const std::size_t piece : pieces) {
      // Splits of a large chunk into tiny pieces take long and meet no boundary that others miss. The errors
      // come whole, and split at an odd size for the smaller chunks.
      if (v.stored.size() / std::min(piece, v.stored.size()) > (256u << 10)) continue;
      if (v.outcome != "ok" && piece != SIZE_MAX && (piece != 16389 || size > (1u << 20))) continue;
      for (const bool sink : {false, true}) {
        SCOPED_TRACE(fmt::format("{} B {} {}, pieces of {}, {}", size, compressible ? "compressible" : "random", v.name,
                                 piece, sink ? "sink" : "memory"));
        const auto [outcome, out] = decode_in_pieces(v.stored, h, v.s, piece, sink, buffers);
        if (v.outcome.empty()) {
          EXPECT_NE(outcome, "ok");
        } else {
          EXPECT_EQ(outcome, v.outcome);
        }
        if (outcome == "ok") {
          EXPECT_TRUE(out == raw);
        }
        EXPECT_LE(out.size(), v.s + 1);
      }
    }
}

INSTANTIATE_TEST_SUITE_P(AroundEveryBoundary, ChunkSizes,
                         ::testing::Combine(::testing::Values(1, (128 << 10) - 1, 128 << 10, (128 << 10) + 1, 256 << 10,
                                                              1 << 20, 4 << 20, 16 << 20, 64 << 20),
                                            ::testing::Bool()));

TEST(ChunkDecoder, FailingSinkEndsTheDecodeWithItsError) {
  const std::string raw(1 << 20, 'x');
  const std::string stored = frame(raw);
  int calls = 0;
  ChunkDecoder decoder(Sha256Digest::of(raw), raw.size(), [&](std::string_view) {
    ++calls;
    return Status(fail(Error::with_code("disk-full", "No space left on device")));
  });
  decoder.feed(stored.substr(0, stored.size() / 2));
  decoder.feed(stored.substr(stored.size() / 2));
  const auto decoded = decoder.finish();
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().code(), "disk-full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace cv
