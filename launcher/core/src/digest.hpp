#pragma once
// Bytes as text and their digests: lower-case hexadecimal, standard Base64 and SHA-256, one shot or fed piece by
// piece. Every hash the launcher checks goes through here.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

struct evp_md_ctx_st;

namespace cv {

// Two lower-case hexadecimal characters per byte, high half first.
std::string hex_lower(std::string_view bytes);

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// Decodes standard Base64 with padding; anything else (white space, missing or extra padding, stray bits after
// the last byte) is refused, so one text has exactly one decoding.
Result<std::string> decode_base64(std::string_view text);

// The SHA-256 digest of `bytes`: its 32 bytes, or as 64 lower-case hexadecimal characters.
std::string sha256_digest(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

// A SHA-256 digest as a value: 32 bytes, compared and hashed as such, shown as 64 lower-case hexadecimal
// characters.
class Sha256Digest {
 public:
  static constexpr std::size_t kSize = 32;

  Sha256Digest() = default;
  static Sha256Digest of(std::string_view bytes);
  // Exactly 64 characters of 0-9 and a-f; upper case, any other text or length gives nothing, so that one digest
  // has exactly one text.
  static std::optional<Sha256Digest> from_hex(std::string_view text);

  std::string hex() const;
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), kSize}; }
  bool operator==(const Sha256Digest&) const = default;

 private:
  friend class Sha256;
  std::array<unsigned char, kSize> bytes_{};
};

// SHA-256 of bytes fed piece by piece.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  // A copy goes on from the same state: feed it on trial and keep it only if the trial holds.
  Sha256(const Sha256& other);
  Sha256& operator=(const Sha256& other);

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  Sha256Digest digest();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace cv

// Every byte counts: a manifest's chunk hashes come from a host, which could pick them to share a prefix and
// make every lookup walk one bucket.
template <>
struct std::hash<cv::Sha256Digest> {
  std::size_t operator()(const cv::Sha256Digest& digest) const noexcept {
    return std::hash<std::string_view>{}(digest.bytes());
  }
};
