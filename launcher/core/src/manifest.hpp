#pragma once
// The build manifest: which product a build is, its version, its executable, its release notes and every file
// as an ordered list of content-addressed chunks. Manifests come from servers, so reading one checks every path.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "digest.hpp"
#include "error.hpp"

namespace cv {

// Chunks are at most this large, raw and stored.
inline constexpr std::uint64_t kChunkLimit = 64ull << 20;

struct Chunk {
  Sha256Digest h;     // of the raw bytes; also the chunk's name
  std::uint64_t s{};  // raw size
  std::uint64_t z{};  // stored (compressed) size
  bool operator==(const Chunk&) const = default;
};

struct FileEntry {
  std::string path;  // relative, "/"-separated
  std::uint64_t size{};
  Sha256Digest sha256;
  bool exec = false;
  std::vector<Chunk> chunks;  // the file is their raw bytes in order
  bool operator==(const FileEntry&) const = default;

  // The permission bits an install gives the file.
  unsigned mode() const { return exec ? 0755 : 0644; }
};

struct Notes {
  std::string version;
  std::vector<std::string> items;
  std::string url;
  bool operator==(const Notes&) const = default;
};

struct Manifest {
  std::uint32_t schema{};
  std::string game;
  std::string channel;
  std::string platform;
  std::string version;
  std::string created;
  std::string exe;
  Notes notes;
  std::vector<FileEntry> files;
  bool operator==(const Manifest&) const = default;

  // Reads and checks a document; errors as "parse manifest: {reader's message}" or the first failed check.
  static Result<Manifest> parse(std::string_view bytes);
  static Result<Manifest> load(const std::filesystem::path& path);
  // Compact JSON through "{name}.tmp" beside the path, renamed over it and flushed first.
  Status save(const std::filesystem::path& path) const;
  std::string to_json() const;
};

// A relative path that stays beneath its root: not empty, no leading "/", no "\" or ":", no empty, "." or ".."
// part, no control character, and not inside the installer's own ".cvl" folder in any letter case.
bool safe_rel_path(std::string_view path);
// "{base}/chunks/{h[0..2]}/{h}.zst" with h in hexadecimal.
std::string chunk_url(std::string_view base, const Sha256Digest& hash);
// The first n characters (not bytes) of the text.
std::string short_hash(std::string_view text, std::size_t n);

}  // namespace cv
