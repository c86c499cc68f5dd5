#pragma once
// An asset table made at test time: each file packed with Brotli, the table sorted by key as the build makes it.

#include <brotli/encode.h>

#include <map>
#include <string>
#include <vector>

#include "context.hpp"

namespace cv::shell {

inline std::string brotli_pack(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                        reinterpret_cast<std::uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct TestAssets {
  // Key to stored stream; std::map keeps the keys sorted.
  std::map<std::string, std::string> stored;
  std::vector<app::Asset> table;

  explicit TestAssets(const std::map<std::string, std::string>& files) {
    for (const auto& [key, plain] : files) stored[key] = brotli_pack(plain);
    for (const auto& [key, packed] : stored) table.push_back({key, packed});
  }
};

}  // namespace cv::shell
