/*
 * Builds a manifest in memory from file contents, then puts matching files, journal entries and
 * the installed manifest on disk, so that a test can start from a chosen install state. make_build
 * supplies the FileEntry values that place_file takes its size and hash from. place_file also
 * creates the state folder that save_installed writes into.
 */
#include "install_fixture.hpp"


#include <sys/stat.h>

#include <stdexcept>

#include "digest.hpp"
#include "install/plan.hpp"
#include "testkit.hpp"

namespace cv::testkit {

Manifest make_build(const std::vector<BuildFile>& files, std::string version, std::uint64_t chunk_size) {
  Manifest m;
  m.schema = 1;
  m.game = "moltrix";
  m.channel = "stable";
  m.platform = "macos-x64";
  m.version = std::move(version);
  m.created = "2026-01-01";
  m.exe = "game";
  for (const BuildFile& f : files) {
    FileEntry entry;
    entry.path = f.path;
    entry.size = f.content.size();
    entry.sha256 = Sha256Digest::of(f.content);
    // Ten bytes with a chunk_size of 4 give chunks of 4, 4 and 2, as substr stops at the end; an
    // empty file gets none. chunk_size must be above zero for the loop to advance.
    for (std::size_t at = 0; at < f.content.size(); at += chunk_size) {
      const std::string piece = f.content.substr(at, chunk_size);
      entry.chunks.push_back(Chunk{Sha256Digest::of(piece), piece.size(), piece.size() + 1});
    }
    m.files.push_back(std::move(entry));
  }
  return m;
}

void write_beneath(const std::filesystem::path& root, std::string_view path, std::string_view content) {
  const auto target = install::native(root, path);
  std::filesystem::create_directories(target.parent_path());
  write_text(target, content);
}

void place_file(const install::InstallFolder& folder, const FileEntry& file, std::string_view content) {
  write_beneath(folder.root, file.path, content);
  struct stat st {};
  if (::stat(install::native(folder.root, file.path).c_str(), &st) != 0) throw std::runtime_error("stat");
  std::filesystem::create_directories(install::state_dir(folder.root));
  // Size and hash come from the manifest entry, not from `content`, so different content gives a
  // file that its journal entry does not describe.
  if (!folder.append_journal(file.path, {file.size, install::mtime_ns(st), file.sha256.hex()}))
    throw std::runtime_error("append_journal");
}

void save_installed(const install::InstallFolder& folder, const Manifest& manifest) {
  if (!manifest.save(install::state_dir(folder.root) / "installed.json"))
    throw std::runtime_error("save installed.json");
}

}  // namespace cv::testkit
