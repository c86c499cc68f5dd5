#include "install/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "chunk.hpp"

namespace cv::install {

// SHA-256 from the default provider fails only when memory runs out; treat it like any failed allocation.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) throw std::bad_alloc();
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx_, digest, &length) != 1) throw std::bad_alloc();
  return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace cv::install
