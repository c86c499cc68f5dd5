/*
 * Parses the text forms of minisign keys and signatures into fixed-size structs and checks a
 * signature over a byte string with libsodium. Both parsers split the text into lines, demand an
 * exact line count and an exact decoded size, and then cut the decoded bytes at fixed offsets: two
 * of algorithm, eight of key id, the rest key or signature. The check takes the parsed structs and
 * stops at the first mismatch, in the order key id, signature over the bytes, signature over the
 * trusted comment.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

#include "digest.hpp"

namespace cv::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their "\r\n" or "\n"; trailing empty lines are dropped.
std::vector<std::string_view> file_lines(std::string_view text) {
  // The lines are views into `text`, so they must not outlive it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Without a further '\n' the search gives npos, which the min turns into the remaining length,
    // so an unterminated last line still counts. The min below keeps end + 1 from passing the end.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// A Base64 line that must decode to exactly `size` bytes.
Result<std::string> decode_exact(std::string_view line, std::size_t size, std::string_view what) {
  auto bytes = decode_base64(line);
  if (!bytes || bytes->size() != size) return fail("malformed {}", what);
  return bytes;
}

// Does not check the length of `bytes`: it must hold at least N, which the callers get by slicing
// only what decode_exact has sized.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
  std::copy_n(bytes.begin(), N, out.begin());
}

// As minisign prints it: the id read as a little-endian number in upper-case hexadecimal, no leading zeros.
std::string key_id_text(const KeyId& id) {
  std::uint64_t number = 0;
  // Starting from the last byte makes it the most significant: an id of 64 16 71 DD 98 A2 CD 09
  // becomes 9CDA298DD711664.
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) number = number << 8 | *byte;
  return fmt::format("{:X}", number);
}

bool ed25519_valid(const std::array<std::uint8_t, 64>& signature, std::string_view message,
                   const std::array<std::uint8_t, 32>& key) {
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail("malformed public key file");
  const auto bytes = CV_TRY(decode_exact(lines[1], 2 + 8 + 32, "public key"));
  if (!bytes.starts_with("Ed")) return fail("unsupported public key algorithm");
  PublicKey key;
  copy_to(key.key_id, std::string_view(bytes).substr(2, 8));
  copy_to(key.key, std::string_view(bytes).substr(10, 32));
  return key;
}

Result<PublicKey> public_key_from_base64(std::string_view base64_file) {
  auto file = decode_base64(base64_file);
  if (!file) return fail(std::move(file.error()).context("malformed public key"));
  return parse_public_key(*file);
}

Result<Signature> parse_signature(std::string_view file_text) {
  const auto lines = file_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return fail("malformed signature file");
  const auto bytes = CV_TRY(decode_exact(lines[1], 2 + 8 + 64, "signature"));
  const auto global = CV_TRY(decode_exact(lines[3], 64, "trusted comment signature"));
  const std::string_view algorithm = std::string_view(bytes).substr(0, 2);
  if (algorithm != "ED" && algorithm != "Ed") return fail("unsupported signature algorithm");
  Signature signature;
  signature.prehashed = algorithm == "ED";
  copy_to(signature.key_id, std::string_view(bytes).substr(2, 8));
  copy_to(signature.signature, std::string_view(bytes).substr(10, 64));
  signature.trusted_comment = lines[2].substr(kTrusted.size());
  copy_to(signature.global_signature, global);
  return signature;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes) {
  // A repeated start returns 1, not an error, so each call may start the library again.
  if (sodium_init() < 0) return fail("the cryptography library could not start");
  if (signature.key_id != key.key_id)
    return fail("signed with key {}, expected key {}", key_id_text(signature.key_id), key_id_text(key.key_id));
  // Declared outside the branch because `message` may point into it until the signature check is
  // done.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  std::string_view message = bytes;
  if (signature.prehashed) {
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       nullptr, 0);
    message = std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size());
  }
  if (!ed25519_valid(signature.signature, message, key.key)) return fail("signature verification failed");
  // The second signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, which ties the comment to this one signature.
  std::string signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment += signature.trusted_comment;
  if (!ed25519_valid(signature.global_signature, signed_comment, key.key))
    return fail("trusted comment signature verification failed");
  return {};
}

}  // namespace cv::updater
