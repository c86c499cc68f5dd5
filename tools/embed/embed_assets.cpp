// Build-time tool: compresses every file of a folder with Brotli and writes a C++ source holding them as the
// sorted asset table the shell serves the page from, and the window icon as it is.
// Usage: cv-embed-assets OUT.cpp ICON.png ROOT FILE...   (FILEs below ROOT)

#include <brotli/encode.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()), '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// Octal escapes never run into the next character, unlike hex ones.
std::string literal(const std::string& bytes) {
  std::string out = "\"";
  std::size_t column = 0;
  for (const unsigned char c : bytes) {
    out += fmt::format("\\{:03o}", c);
    if (++column % 40 == 0) out += "\"\n\"";
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::fputs("usage: cv-embed-assets OUT.cpp ICON.png ROOT FILE...\n", stderr);
    return 2;
  }
  const fs::path root = fs::weakly_canonical(argv[3]);
  std::vector<std::pair<std::string, fs::path>> files;
  for (int i = 4; i < argc; ++i) {
    const fs::path file = fs::weakly_canonical(argv[i]);
    const std::string key = "/" + file.lexically_relative(root).generic_string();
    // Keys become URL paths and C++ literals: keep them to plain file-name characters.
    if (key.find("..") != std::string::npos || !std::ranges::all_of(key, [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) ||
                 std::string_view("/._-@").find(c) != std::string_view::npos;
        }))
      throw std::runtime_error("unusable file name " + key);
    files.emplace_back(key, file);
  }
  std::ranges::sort(files);
  std::string out =
      "// Generated at build time from the front-end folder; do not edit.\n"
      "#include \"context.hpp\"\n\nnamespace cv::app {\nnamespace {\n";
  const std::string icon = read_all(argv[2]);
  out += fmt::format("constexpr char kIcon[] = {};\n", literal(icon));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string packed = brotli(read_all(files[i].second));
    out += fmt::format("constexpr char kData{}[] = {};\n", i, literal(packed));
    out += fmt::format("constexpr std::size_t kSize{} = {};\n", i, packed.size());
  }
  if (!files.empty()) {
    out += "constexpr Asset kTable[] = {\n";
    for (std::size_t i = 0; i < files.size(); ++i)
      out += fmt::format("    {{\"{}\", {{kData{}, kSize{}}}}},\n", files[i].first, i, i);
    out += "};\n";
  }
  out += "}  // namespace\n\n";
  out += fmt::format("std::string_view window_icon_png() {{ return {{kIcon, {}}}; }}\n", icon.size());
  out += files.empty() ? "AssetTable ui_assets() { return {}; }\n" : "AssetTable ui_assets() { return kTable; }\n";
  out += "\n}  // namespace cv::app\n";
  const fs::path target = argv[1];
  std::ofstream(target.string() + ".tmp", std::ios::binary) << out;
  fs::rename(target.string() + ".tmp", target);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "cv-embed-assets: %s\n", e.what());
  return 1;
}
