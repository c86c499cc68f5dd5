#pragma once
// SHA-256 of bytes fed piece by piece, as 64 lower-case hexadecimal characters (chunk.hpp has the one-shot form).

#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace cv::install {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far; the hasher is spent afterwards.
  std::string hex();

 private:
  evp_md_ctx_st* ctx_;
};

}  // namespace cv::install
