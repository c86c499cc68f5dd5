/*
 * Converts bytes to and from hexadecimal and Base64 text and computes SHA-256 through OpenSSL, in
 * one call or incrementally. The incremental hasher owns an OpenSSL context and reports its
 * failures by throwing std::bad_alloc, while malformed text comes back as an error or an empty
 * optional.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <new>

namespace cv {
namespace {

// The value of one Base64 character, or -1.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The value of one lower-case hexadecimal digit, or -1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[byte >> 4];
    out[2 * i + 1] = kDigits[byte & 0x0f];
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun, plus one for the terminating NUL that
  // EVP_EncodeBlock writes but leaves out of its count: 4 bytes need 8 + 1. The resize below drops
  // it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> decode_base64(std::string_view text) {
  // Padding is mandatory, so unpadded text is refused; empty text decodes to no bytes. At most two
  // '=' are stripped, and a further one fails as an invalid digit.
  if (text.size() % 4 != 0) return fail("invalid Base64");
  std::size_t padding = 0;
  while (padding < 2 && text.size() > padding && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view digits = text.substr(0, text.size() - padding);
  std::string out;
  out.reserve(digits.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : digits) {
    const int value = base64_value(c);
    if (value < 0) return fail("invalid Base64");
    // Older bits may fall off the top of the 32, since only the low `count` bits are still unread.
    // "TQ==" gives 19 and 16, so bits = 1232 and count = 12; 1232 >> 4 yields 77, 'M', with four
    // bits left.
    bits = bits << 6 | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>(bits >> count & 0xff);
    }
  }
  // Leftover bits must be zero, so that a byte string has one accepted spelling: "TQ==" passes,
  // while "TR==" leaves a 1 behind and fails.
  if ((bits & ((1u << count) - 1)) != 0) return fail("invalid Base64");
  return out;
}

namespace {

// Fetched once: EVP_sha256() would look the algorithm up in the provider store, under its lock, at every hash,
// and an install hashes tens of thousands of small files on all cores at once. EVP picks the processor's SHA
// instructions where present.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

// Returns the raw digest bytes, not text; `sha256_hex` gives the printable form.
std::string sha256_digest(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, sha256_md(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string sha256_hex(std::string_view bytes) { return hex_lower(sha256_digest(bytes)); }

Sha256Digest Sha256Digest::of(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.digest();
}

std::optional<Sha256Digest> Sha256Digest::from_hex(std::string_view text) {
  // Checked first, so that the paired indexing below stays in range. Upper-case digits are refused
  // too.
  if (text.size() != 2 * kSize) return std::nullopt;
  Sha256Digest out;
  for (std::size_t i = 0; i < kSize; ++i) {
    const int high = hex_value(text[2 * i]), low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.bytes_[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return out;
}

std::string Sha256Digest::hex() const { return hex_lower(bytes()); }

// SHA-256 from the default provider fails only when memory runs out; treat it like any failed allocation.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The destructor does not run when a constructor throws, so the context is freed here; freeing
  // null does nothing.
  if (!ctx_ || !sha256_md() || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

// Copies the running state, so the copy can be finished while the original goes on taking bytes.
Sha256::Sha256(const Sha256& other) : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256& Sha256::operator=(const Sha256& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) throw std::bad_alloc();
  return *this;
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

// Finishes the context, and nothing here initialises it again: one object gives one digest. Copy
// it first to get the digest of a prefix.
Sha256Digest Sha256::digest() {
  Sha256Digest out;
  if (EVP_DigestFinal_ex(ctx_, out.bytes_.data(), nullptr) != 1) throw std::bad_alloc();
  return out;
}

}  // namespace cv
