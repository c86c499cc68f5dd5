#pragma once
// The installer bound to one install folder, and the install index: which game files it has placed there, so
// that a later run can tell them from missing or changed ones without hashing. The index lives in the state
// folder ".cvl" of the install folder as index.json (the last saved state) plus the journal index.log (one
// line per file placed since then).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "manifest.hpp"

namespace cv::net {
class Client;
}  // namespace cv::net

namespace cv {

class Control;
struct InstallPlan;

// One installed file.
struct IndexEntry {
  std::uint64_t size{};
  std::uint64_t mtime{};  // mtime_ns when the file was recorded
  std::string sha256;     // the manifest's hash of the file
  bool operator==(const IndexEntry&) const = default;
};

// Manifest path ("/"-separated) to its entry.
using InstallIndex = std::unordered_map<std::string, IndexEntry>;

// The installer of one channel's install folder; made once, then shared by everything one task runs.
struct Installer {
  std::filesystem::path root{};      // every path the installer touches lies beneath it
  std::vector<std::string> hosts{};  // build-host base addresses, in the endpoint set's order
  std::shared_ptr<net::Client> chunk_client{};
  std::shared_ptr<Control> control{};  // never null

  // index.json with the journal replayed over it. Never fails: anything unreadable counts as absent.
  InstallIndex load_index() const;
  // Replaces index.json (flushed to disk before the rename) and then drops the journal.
  [[nodiscard]] Status save_index(const InstallIndex& index) const;
  // Applies `change` to the index as load_index reads it and saves the result as save_index does; leaves
  // index.json as it is when that would change nothing.
  [[nodiscard]] Status update_index(const std::function<void(InstallIndex&)>& change) const;
  // update_index keeping only the entries of the paths `manifest` lists.
  [[nodiscard]] Status save_listed(const Manifest& manifest) const;
  // Appends one journal line for a file just placed.
  [[nodiscard]] Status append_journal(std::string_view path, const IndexEntry& entry) const;
  // The manifest of the installed build (installed.json), or nothing when it is missing or invalid.
  std::optional<Manifest> installed() const;

  // Install plan (plan.hpp).
  InstallPlan plan(const Manifest& manifest) const;
  // The staged file of one downloaded chunk; "invalid chunk hash" unless the hash is 64 of 0-9a-f.
  [[nodiscard]] Result<std::filesystem::path> staging_chunk(std::string_view hash) const;
};

namespace install {

class Folders;

// The journal of one install run: one line per placed file, appended whole. The file is opened at the first
// line and stays open for the next ones.
class Journal {
 public:
  explicit Journal(const std::filesystem::path& root);
  [[nodiscard]] Status append(std::string_view path, const IndexEntry& entry);

 private:
  std::filesystem::path file_;
  cv::Fd fd_;
};

// The installer's own folder inside an install folder.
std::filesystem::path state_dir(const std::filesystem::path& root);

// Modification time in nanoseconds since the epoch, wrapping in 64 bits; 0 before the epoch or when invalid.
std::uint64_t mtime_ns(const struct stat& st);

// True when the index vouches for the file and the regular file on disk still has the recorded length and
// modification time. Reads no content; the repair scan is what finds files changed in place.
bool is_index_current(Folders& folders, const FileEntry& file, const InstallIndex& index);

}  // namespace install
}  // namespace cv
