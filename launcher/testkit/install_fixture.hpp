#pragma once
// Small game builds for installer tests: manifests made from file contents, and files placed the way the
// installer places them (on disk and in the index journal).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "install/folder.hpp"
#include "manifest.hpp"

namespace cv::testkit {

struct BuildFile {
  std::string path;
  std::string content;
};

// A "moltrix" manifest whose files are cut into chunks of `chunk_size` raw bytes; each chunk's stored size is
// its raw size plus one, so that download sums and raw sums differ.
Manifest make_build(const std::vector<BuildFile>& files, std::string version = "1.0", std::uint64_t chunk_size = 4);

// Writes a file beneath the root, creating its folders.
void write_beneath(const std::filesystem::path& root, std::string_view path, std::string_view content);

// Writes the file and journals it with its current modification time, as a finished assembly does.
void place_file(const install::InstallFolder& folder, const FileEntry& file, std::string_view content);

// Writes the manifest as the installed build.
void save_installed(const install::InstallFolder& folder, const Manifest& manifest);

}  // namespace cv::testkit
