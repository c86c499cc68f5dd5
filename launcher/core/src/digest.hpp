#pragma once
// Bytes as text and their digests: lower-case hexadecimal, standard Base64 and SHA-256, one shot or fed piece by
// piece. Every hash the launcher checks goes through here.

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
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace cv
