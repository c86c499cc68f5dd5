#pragma once
// minisign public keys and signatures, and their check (Ed25519; the legacy algorithm signs the bytes
// themselves, the prehashed one their BLAKE2b-512 digest).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "error.hpp"

namespace cv::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": signs BLAKE2b-512 of the bytes; "Ed": signs the bytes
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};  // over signature || trusted comment
};

// A public-key file: an untrusted comment line, then the key line.
Result<PublicKey> parse_public_key(std::string_view file_text);
// The form the application configuration keeps: the Base64 text of the whole key file.
Result<PublicKey> public_key_from_base64(std::string_view base64_file);

// A signature file: untrusted comment, signature line, trusted comment, global signature line.
Result<Signature> parse_signature(std::string_view file_text);

// Succeeds only when the key ids match, the signature covers `bytes` and the trusted comment is signed too.
Status verify(const PublicKey& key, const Signature& signature, std::string_view bytes);

}  // namespace cv::updater
