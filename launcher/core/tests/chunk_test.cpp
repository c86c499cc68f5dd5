#include "chunk.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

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
  auto decoded = decode_chunk(frame(raw), sha256_hex(raw), raw.size());
  ASSERT_TRUE(decoded) << decoded.error().render();
  EXPECT_EQ(*decoded, raw);
  // Concatenated frames are one valid stream.
  EXPECT_EQ(error_of(decode_chunk(frame("ab") + frame("cd"), sha256_hex("abcd"), 4)), "ok");
  auto empty = decode_chunk(frame(""), sha256_hex(""), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DecodeChunk, Failures) {
  const std::string raw = "0123456789";
  const std::string h = sha256_hex(raw);
  const std::string z = frame(raw);
  std::string upper = h;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string flipped = stream_frame(0, raw);
  flipped[flipped.size() / 2] ^= 0x5a;
  struct Case {
    std::string name, stored, h;
    std::uint64_t s;
    std::string error;
  };
  const Case cases[] = {
      {"one byte more than s", z, sha256_hex("012345678"), 9, "hash-mismatch"},
      {"one byte less than s", z, h, 11, "hash-mismatch"},
      {"frame declares far more than s", z, sha256_hex("0123"), 4, "hash-mismatch"},
      {"wrong digest", frame("0123456780"), h, 10, "hash-mismatch"},
      {"upper-case hash", z, upper, 10, "hash-mismatch"},
      {"size over the limit", z, h, kChunkLimit + 1, "chunk size 67108865 exceeds limit 67108864"},
      {"not zstd", "plain text, not a frame", h, 10, "zstd: Unknown frame descriptor"},
      {"no bytes", "", h, 10, "zstd: incomplete frame header"},
      {"cut inside the header", z.substr(0, 3), h, 10, "zstd: incomplete frame header"},
      {"cut inside the frame", z.substr(0, z.size() - 2), h, 10, "incomplete frame"},
      {"cut stream", stream_frame(1 << 20).substr(0, 40), sha256_hex(std::string(1 << 20, '\0')), 1 << 20,
       "incomplete frame"},
      {"garbage after the frame", z + "junk", h, 10, "Unknown frame descriptor"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(decode_chunk(c.stored, c.h, c.s)), c.error) << c.name;
  EXPECT_FALSE(decode_chunk(flipped, h, 10)) << "corrupt frame";
  EXPECT_EQ(decode_chunk(z, upper, 10).error().code(), "hash-mismatch");
}

TEST(DecodeChunk, AcceptsTheLargestChunk) {
  const std::string raw(kChunkLimit, '\x07');
  EXPECT_EQ(error_of(decode_chunk(frame(raw), sha256_hex(raw), kChunkLimit)), "ok");
}

TEST(DecodeChunk, RefusesWindowsLargerThanAnyChunk) {
  const std::string raw = "small content in a frame that asks for a huge window";
  const std::string too_large = stream_frame(0, raw, 27);
  EXPECT_EQ(error_of(decode_chunk(too_large, sha256_hex(raw), raw.size())),
            "Frame requires too much memory for decoding");
  EXPECT_EQ(error_of(decode_zstd_bounded(too_large, kChunkLimit)), "Frame requires too much memory for decoding");
  EXPECT_EQ(error_of(decode_chunk(stream_frame(0, raw, 26), sha256_hex(raw), raw.size())), "ok");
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
        auto decoded = decode_chunk(bomb, sha256_hex(std::string(4096, '\0')), 4096);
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
}

TEST(ChunkDecoder, PiecesOfAnySizeGiveTheWholeDecodeResult) {
  const std::string raw = std::string(300000, 'x') + "tail";
  const std::string stored = frame(raw) + frame("more");
  const std::string whole = raw + "more";
  struct Case {
    std::string h;
    std::uint64_t s;
    std::string_view stored;
    std::string outcome;
  };
  const Case cases[] = {
      {sha256_hex(whole), whole.size(), stored, "ok"},
      {sha256_hex(whole), whole.size() - 1, stored, "hash-mismatch"},
      {sha256_hex(whole), whole.size() + 1, stored, "hash-mismatch"},
      {sha256_hex("abd"), whole.size(), stored, "hash-mismatch"},
      {sha256_hex(whole), whole.size(), std::string_view(stored).substr(0, stored.size() - 3), "incomplete frame"},
      {sha256_hex(whole), whole.size(), std::string_view(stored).substr(0, 3), "zstd: incomplete frame header"},
      {sha256_hex(whole), whole.size(), "not zstd at all", "zstd: Unknown frame descriptor"},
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

TEST(ChunkDecoder, FailingSinkEndsTheDecodeWithItsError) {
  const std::string raw(1 << 20, 'x');
  const std::string stored = frame(raw);
  int calls = 0;
  ChunkDecoder decoder(sha256_hex(raw), raw.size(), [&](std::string_view) {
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
