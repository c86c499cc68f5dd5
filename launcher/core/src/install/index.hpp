#pragma once
// The install index: which game files the installer has placed in an install folder, so that a later run can
// tell them from missing or changed ones without hashing. The index lives in the state folder ".cvl" of the
// install folder as index.json (the last saved state) plus the journal index.log (one line per file placed
// since then).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "fs.hpp"
#include "manifest.hpp"

namespace cv {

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

// What a repair scan saw of a file it found intact, from the metadata it read before hashing the file.
struct Seen {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // mtime_ns
  bool operator==(const Seen&) const = default;
};

// What a repair scan just found: the install run after it trusts this instead of reading the index again, as long
// as each intact file still looks as the scan saw it.
struct Verified {
  std::vector<std::string> failed;          // manifest paths of the files that failed, in manifest order
  std::vector<std::optional<Seen>> intact;  // by position in the manifest's files; nothing for a failed one
  LoadedIndex index;                        // as the scan saved it
  std::optional<Manifest> installed;        // the installed build's manifest, read during the scan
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

Seen seen_of(const struct stat& st);

// True when the index vouches for the file and the regular file on disk still has the recorded length and
// modification time. Reads no content; the repair scan is what finds files changed in place.
bool is_index_current(Folders& folders, const FileEntry& file, const InstallIndex& index);

// True when the entry at `path` is a regular file with the length and modification time `entry` recorded when
// the installer placed it: still the installer's own file, not one the player put there since.
bool is_as_placed(Folders& folders, std::string_view path, const IndexEntry& entry);

}  // namespace install
}  // namespace cv
