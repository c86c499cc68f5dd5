#include "digest.hpp"

#include <gtest/gtest.h>

namespace cv {
namespace {

TEST(Digest, Sha256AndHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(std::string_view("\x00\xab\xff\x10", 4)), "00abff10");
  EXPECT_EQ(hex_lower(""), "");
}

TEST(Base64, StrictDecoding) {
  EXPECT_EQ(decode_base64("aGk=").value(), "hi");
  EXPECT_EQ(decode_base64("").value(), "");
  EXPECT_EQ(decode_base64("aQ==").value(), "i");
  for (std::string_view bad : {"aGk", "aGk=x", "aG k=", "a*k=", "aGk==", "aGk=\n", "aGl=", "aR==", "a===", "===="})
    EXPECT_FALSE(decode_base64(bad)) << bad;
}

TEST(Base64, RoundTrip) {
  const std::string cases[] = {"", "a", "ab", "abc", "abcd", std::string("\x00\xff\x10", 3)};
  for (const std::string& bytes : cases) EXPECT_EQ(decode_base64(base64(bytes)).value(), bytes);
}

}  // namespace
}  // namespace cv
