/*
 * Checks SHA-256 digests, their lower-case hex text and Base64 against known values and through
 * round trips. A digest made in one call, fed in pieces or read back from hex has to compare
 * equal, and hash sets build on that equality. Both text decoders are held to a single spelling
 * per value, so near misses are refused and not repaired.
 */
#include "digest.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <unordered_set>

namespace cv {
namespace {

TEST(Digest, Sha256AndHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The explicit length of 4 keeps the leading zero byte, which would otherwise end the text at
  // once.
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\xff\x10", 4)), "00abff10");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Sha256Digest, TextRoundTripAndValue) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const Sha256Digest digest = Sha256Digest::of("abc");
  EXPECT_EQ(digest.hex(), abc);
  EXPECT_EQ(Sha256Digest::from_hex(abc), digest);
  EXPECT_EQ(digest.bytes(), sha256_digest("abc"));
  Sha256 fed;
  fed.update("a");
  fed.update("bc");
  EXPECT_EQ(fed.digest(), digest);
  EXPECT_EQ(Sha256Digest().hex(), std::string(64, '0'));

  const std::unordered_set<Sha256Digest> set = {digest, Sha256Digest::of(""), Sha256Digest::of("abc")};
  // "abc" goes in twice and "" once, so two entries remain.
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.contains(*Sha256Digest::from_hex(abc)));
  EXPECT_FALSE(set.contains(Sha256Digest::of("abd")));
}

// Hashes that a hostile host chose to share all but their last bytes still land apart.
TEST(Sha256Digest, HashUsesEveryByte) {
  std::unordered_set<std::size_t> hashes;
  for (int i = 0; i < 1000; ++i) {
    char tail[9];
    std::snprintf(tail, sizeof tail, "%08x", i);
    // 56 fixed digits and 8 from the counter make the 64 a digest needs. The last i, 999, gives
    // "000003e7", so only the final two bytes ever differ.
    hashes.insert(std::hash<Sha256Digest>{}(*Sha256Digest::from_hex(std::string(56, 'a') + tail)));
  }
  EXPECT_EQ(hashes.size(), 1000u);
}

TEST(Sha256Digest, FromHexTakesOnlyTheOneText) {
  const std::string good = sha256_hex("x");
  // Apart from the empty, 63-digit and 65-digit texts, the entries are exactly 64 bytes long, so
  // only the check of the characters can refuse them.
  const std::string refused[] = {
      "",
      good.substr(1),
      good + "0",
      "A" + good.substr(1),
      good.substr(0, 63) + "g",
      " " + good.substr(1),
      good.substr(0, 62) + "\xc3\xa9",
      std::string(63, '0') + '\0',
      "0x" + good.substr(2),
  };
  for (const std::string& text : refused) EXPECT_FALSE(Sha256Digest::from_hex(text)) << text;
  for (const std::string& text : {good, std::string(64, '0'), std::string(64, 'f'), std::string(64, '9')})
    EXPECT_EQ(Sha256Digest::from_hex(text).value().hex(), text);
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64("").value(), "");
  EXPECT_EQ(decode_base64("aQ==").value(), "i");
  // "aGl=" and "aR==" have correct length and padding but leave unused low bits set: "k" is 36
  // (100100) and "l" is 37 (100101), whose last two bits belong to no byte.
  for (std::string_view bad : {"aGk", "aGk=x", "aG k=", "a*k=", "aGk==", "aGk=\n", "aGl=", "aR==", "a===", "===="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(Base64, RoundTrip) {
  const std::string cases[] = {"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)};
  for (const std::string& bytes : cases) EXPECT_EQ(decode_base64(base64(bytes)).value(), bytes);
}

}  // namespace
}  // namespace cv
