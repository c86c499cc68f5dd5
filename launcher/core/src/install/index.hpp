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

// The index as read from disk or last saved, carried through a run so that it is read once.
struct LoadedIndex {
  InstallIndex index;
  bool saved_as_is = false;  // index.json says exactly this and there is no journal beside it
};

// What a repair scan just found: the install run after it trusts this instead of reading the index again and
// looking at every file.
struct Verified {
  std::vector<std::string> failed;  // manifest paths of the files that failed, in manifest order
  std::vector<bool> intact;         // by position in the manifest's files
  LoadedIndex index;                // as the scan saved it
};

// The installer of one channel's install folder; made once, then shared by everything one task runs.
struct Installer {
  std::filesystem::path root{};      // every path the installer touches lies beneath it
  std::vector<std::string> hosts{};  // build-host base addresses, in the endpoint set's order
  std::shared_ptr<net::Client> chunk_client{};
  std::shared_ptr<Control> control{};  // never null

  // index.json with the journal replayed over it. Never fails: anything unreadable counts as absent.
  InstallIndex load_index() const { return read_index().index; }
  // load_index, noting whether index.json alone says all of it.
  LoadedIndex read_index() const;
  // Replaces index.json (flushed to disk before the rename) and then drops the journal.
  Status save_index(const InstallIndex& index) const;
  // Applies `change`, which tells whether it changed anything, to `loaded` and saves the result as save_index
  // does; leaves index.json as it is when that would change nothing. `loaded` is then what index.json says.
  Status update_index(LoadedIndex& loaded, const std::function<bool(InstallIndex&)>& change) const;
  // update_index keeping only the entries of the paths `manifest` lists.
  Status save_listed(LoadedIndex& loaded, const Manifest& manifest) const;
  // Appends one journal line for a file just placed.
  Status append_journal(std::string_view path, const IndexEntry& entry) const;
  // The manifest of the installed build (installed.json), or nothing when it is missing or invalid.
  std::optional<Manifest> installed() const;

  // Install plan (plan.hpp), from the index and the files on disk, or from what a repair scan just found.
  InstallPlan plan(const Manifest& manifest, std::optional<Verified> verified = std::nullopt) const;
  // The staged file of one downloaded chunk, named by its hash in hexadecimal.
  std::filesystem::path staging_chunk(const Sha256Digest& hash) const;
};

namespace install {

class Folders;

// The journal of one install run: one line per placed file, appended whole. The file is opened at the first
// line and stays open for the next ones.
class Journal {
 public:
  explicit Journal(const std::filesystem::path& root);
  Status append(std::string_view path, const IndexEntry& entry);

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
