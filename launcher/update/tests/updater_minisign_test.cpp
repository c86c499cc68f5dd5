/*
 * Tests the parsing and checking of minisign files, mostly with keys and signatures made afresh by
 * a signing helper. The fixture signs one small package, and each test changes a single thing,
 * such as the bytes, the comment, the algorithm flag or the key id, then looks at which error
 * comes back. Because verify stops at the first mismatch, the error text shows which check
 * refused. The last test uses fixed texts and covers the parsers alone.
 */
#include <gtest/gtest.h>


#include "digest.hpp"
#include "minisign_tool.hpp"
#include "testkit.hpp"
#include "updater/minisign.hpp"

namespace cv::updater {
namespace {

using testkit::MinisignKeys;
using testkit::SignMode;
using testkit::TempDir;

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
  // Collects only lines that end in '\n', so an unterminated tail would be dropped. An index past
  // the last line throws from at() instead of leaving the file unedited.
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(file.substr(start, end - start));
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::string line_of(const std::string& file, std::size_t index) {
  // Skips `index` line ends to find the start. The line asked for must exist and end in '\n'.
  std::size_t start = 0;
  for (std::size_t i = 0; i < index; ++i) start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

// Each test gets its own key pair, with the public key already parsed into key_ and the package
// written to disk for the signing helper.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = testkit::make_minisign_keys(dir_.path(), "release");
    testkit::write_text(package_, bytes_);
    auto key = parse_public_key(testkit::read_text(keys_.public_key));
    // A failed assertion in SetUp keeps the test body from running with an empty key.
    ASSERT_TRUE(key) << key.error().render();
    key_ = *key;
  }

  // Runs a signature file through parsing and verification, so an error from either step comes
  // back the same way.
  Status check(const std::string& signature_file, std::string_view bytes) const {
    auto signature = parse_signature(signature_file);
    if (!signature) return fail(std::move(signature.error()));
    return verify(key_, *signature, bytes);
  }

  TempDir dir_;
  MinisignKeys keys_;
  PublicKey key_;
  std::filesystem::path package_ = dir_ / "package";
  // The length is given because the text holds a zero byte that would otherwise end it; 20 counts
  // the literal's closing zero as well. The literal is split after \x7f so that the following E is
  // not read as another hexadecimal digit.
  std::string bytes_ = std::string(
      "\x7f"
      "ELF new launcher\0\xff",
      20);
};

TEST_F(Minisign, GoodPrehashedAndLegacySignaturesAreAccepted) {
  for (const SignMode mode : {SignMode::prehashed, SignMode::legacy}) {
    const std::string file = testkit::minisign_sign(keys_, package_, mode);
    auto signature = parse_signature(file);
    ASSERT_TRUE(signature) << signature.error().render();
    // Shows that the two modes really produce different algorithm marks, so both branches of
    // verify are run.
    EXPECT_EQ(signature->prehashed, mode == SignMode::prehashed);
    EXPECT_TRUE(verify(key_, *signature, bytes_)) << static_cast<int>(mode);
  }
}

TEST_F(Minisign, TamperedBytesAreRefusedInBothModes) {
  for (const SignMode mode : {SignMode::prehashed, SignMode::legacy}) {
    const std::string file = testkit::minisign_sign(keys_, package_, mode);
    std::string tampered = bytes_;
    // Flips one bit of the last byte and keeps the length.
    tampered.back() ^= 1;
    // One changed bit, one byte more, the first byte missing, and nothing at all.
    for (const std::string& bytes : {tampered, bytes_ + "x", bytes_.substr(1), std::string()}) {
      auto verdict = check(file, bytes);
      ASSERT_FALSE(verdict);
      EXPECT_EQ(verdict.error().render(), "signature verification failed");
    }
  }
}

TEST_F(Minisign, TamperedTrustedCommentIsRefused) {
  const std::string file = testkit::minisign_sign(keys_, package_);
  const std::string edited = with_line(file, 2, line_of(file, 2) + " x");
  auto verdict = check(edited, bytes_);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().render(), "trusted comment signature verification failed");
}

TEST_F(Minisign, AlgorithmSwitchIsRefused) {
  // Relabelling a prehashed signature as legacy (or back) must not verify.
  const std::string file = testkit::minisign_sign(keys_, package_);
  auto signature = parse_signature(file);
  ASSERT_TRUE(signature);
  // Only the flag changes, so the key id still matches and the signature made over the digest is
  // now held against the bytes themselves.
  signature->prehashed = false;
  EXPECT_FALSE(verify(key_, *signature, bytes_));
}

// The foreign key has another id, so verify refuses on the ids before it tries any signature.
TEST_F(Minisign, ForeignKeyIsRefused) {
  const MinisignKeys foreign = testkit::make_minisign_keys(dir_.path(), "foreign");
  const std::string file = testkit::minisign_sign(foreign, package_);
  auto verdict = check(file, bytes_);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().render().starts_with("signed with key ")) << verdict.error().render();
}

TEST_F(Minisign, ForeignSignatureUnderOurKeyIdIsRefused) {
  // A foreign signature relabelled with our key id passes the id check and must still fail.
  const MinisignKeys foreign = testkit::make_minisign_keys(dir_.path(), "foreign");
  auto signature = parse_signature(testkit::minisign_sign(foreign, package_));
  ASSERT_TRUE(signature);
  // Without this the id comparison would refuse first and the signature would never be tried.
  signature->key_id = key_.key_id;
  auto verdict = verify(key_, *signature, bytes_);
  ASSERT_FALSE(verdict);
  EXPECT_EQ(verdict.error().render(), "signature verification failed");
}

TEST_F(Minisign, WrongKeyIdIsRefused) {
  auto signature = parse_signature(testkit::minisign_sign(keys_, package_));
  ASSERT_TRUE(signature);
  // Read as a little-endian number this id has a leading zero, which the tool does not print.
  signature->key_id = {0x64, 0x16, 0x71, 0xDD, 0x98, 0xA2, 0xCD, 0x09};
  // The signature data is untouched and would pass; the changed id alone decides.
  auto verdict = verify(key_, *signature, bytes_);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().render().starts_with("signed with key 9CDA298DD711664, expected key "))
      << verdict.error().render();
}

TEST_F(Minisign, KeyIdIsShownAsTheToolShowsIt) {
  const std::string pub = testkit::read_text(keys_.public_key);
  // The tool writes the id at the end of the comment line, so cutting off the fixed words before
  // it leaves the id as the tool prints it.
  const std::string id = line_of(pub, 0).substr(std::string("untrusted comment: minisign public key ").size());
  auto signature = parse_signature(testkit::minisign_sign(keys_, package_));
  ASSERT_TRUE(signature);
  PublicKey other = key_;
  // The key's id is changed rather than the signature's, so verify fails on the ids and its
  // message still shows the real id as the signer.
  other.key_id[7] ^= 0xff;
  auto verdict = verify(other, *signature, bytes_);
  ASSERT_FALSE(verdict);
  EXPECT_TRUE(verdict.error().render().starts_with("signed with key " + id + ", expected key ")) << id;
}

TEST_F(Minisign, PublicKeyFromTheConfigurationForm) {
  const std::string pub = testkit::read_text(keys_.public_key);
  // The configuration keeps the Base64 text of the whole key file (152 characters unless the tool wrote the
  // key id with leading zeros dropped).
  const std::string base64 = cv::base64(pub);
  auto key = public_key_from_base64(base64);
  ASSERT_TRUE(key) << key.error().render();
  EXPECT_EQ(key->key, key_.key);
  EXPECT_EQ(key->key_id, key_.key_id);
  // A trailing line break and a character outside the alphabet fail as Base64. The third text is
  // valid Base64 but holds only the comment line, so it fails as a key file.
  for (const std::string& bad : {base64 + "\n", "*" + base64.substr(1), cv::base64(line_of(pub, 0) + "\n")})
    EXPECT_FALSE(public_key_from_base64(bad)) << bad;
}

// Only the form is tested here, so the key and signature texts need not belong to a package and
// nothing is verified.
TEST(MinisignParse, MalformedFilesAreRefused) {
  const std::string comment = "untrusted comment: x\n";
  const std::string key_line = "RWQZku2bnoUe2RR5dG26V8AsFCiwJcJ6QKTQd2X44stWNVrD/v2rH+XC\n";
  EXPECT_TRUE(parse_public_key(comment + key_line));
  // "\r\n" ends and empty lines after the key line are accepted.
  EXPECT_TRUE(parse_public_key("untrusted comment: x\r\n" + key_line + "\n\n"));
  // Each text breaks one rule of the accepted file above. The shortened line keeps 52 of its 56
  // characters, which decode to 39 bytes where 42 are needed; "extra" makes a third line.
  const std::string bad_keys[] = {
      "",
      key_line,                                                                // no comment line
      "comment: x\n" + key_line,                                               // wrong comment prefix
      comment + key_line.substr(0, 52) + "\n",                                 // too short
      comment + "RUQZku2bnoUe2RR5dG26V8AsFCiwJcJ6QKTQd2X44stWNVrD/v2rH+XC\n",  // "ED" is no key algorithm
      comment + "RWQZku2bnoUe2RR5dG26V8AsFCiwJcJ6QKTQd2X44stWNVrD/v2rH+X!\n",  // not Base64
      comment + key_line + "extra\n",
  };
  for (const std::string& text : bad_keys) EXPECT_FALSE(parse_public_key(text)) << text;

  const std::string sig_line =
      "RUQZku2bnoUe2Qxmtzf1ScTchTP705cKNtt2NXIXJwqbuUu+Btchp/UlqrYnL0iZdJJMUPioRM/NfL/ENZTy42osqi0zGkoXIwE=\n";
  const std::string global_line =
      "NYqKX+Tr2jB3CJWuS+ytDR/EgYvtFBfxnRgYbnCMYvn2Bri5W1lW3Eatod4aq6gDq0RQrVWq1KrM7d4LNkTtDw==\n";
  const std::string trusted = "trusted comment: t\n";
  // The unbroken file must parse first, so that each refusal below comes from the one part that
  // was changed.
  EXPECT_TRUE(parse_signature(comment + sig_line + trusted + global_line));
  // Swapping the two long lines tests the sizes in both directions: 64 bytes where 74 are needed,
  // and 74 where 64 are needed.
  const std::string bad_signatures[] = {
      comment + sig_line + trusted,                                  // no global signature
      comment + sig_line + "untrusted comment: t\n" + global_line,   // no trusted comment
      comment + global_line + trusted + global_line,                 // signature line too short
      comment + sig_line + trusted + sig_line,                       // global signature too long
      comment + "RXQ" + sig_line.substr(3) + trusted + global_line,  // unknown algorithm
  };
  for (const std::string& text : bad_signatures) EXPECT_FALSE(parse_signature(text)) << text;
}

}  // namespace
}  // namespace cv::updater
