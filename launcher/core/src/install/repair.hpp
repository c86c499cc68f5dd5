#pragma once
// The repair scan: hashes every file of a build in full and rewrites the install index from what it finds, so
// that the install run that follows fetches exactly the files that are missing or damaged.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "digest.hpp"
#include "error.hpp"
#include "install/file_mode.hpp"
#include "install/folder.hpp"
#include "install/index.hpp"
#include "manifest.hpp"

namespace cv {

class Control;

namespace install {

// How many files the scan hashes at once: one per core.
std::size_t hash_threads();

// A call with the signature of read(2); tests give answers that only some file systems give.
using Reader = ssize_t (*)(int fd, void* data, std::size_t size);

// The hash of the bytes read from `fd` to its end, when there are exactly `size` of them; nothing when a read
// fails or the length differs. Never reads more than one byte past `size`. `read` and `done_bytes` count the
// bytes read.
std::optional<Sha256Digest> hash_exactly(int fd, std::uint64_t size, std::string& buffer,
                                         std::atomic<std::uint64_t>& done_bytes, std::uint64_t& read,
                                         Reader reader = ::read);

// What the scan found, for the install run that follows (its failed files in manifest order); "cancelled" when
// `control` is (seen before each file; nothing is saved then) or the error of saving the index. Intact files get a
// fresh index entry, failed ones lose theirs; the result says what the scan saw of each intact file. Files are
// hashed on `hash_threads` threads. Only regular files are read, never past their recorded size plus one byte.
// Blocking.
Result<Verified> verify_files(const InstallFolder& folder, const Control& control, const Manifest& manifest,
                              std::atomic<std::uint64_t>& done_bytes, std::atomic<std::uint64_t>& done_files);

// What a repair restores, in manifest order: the files the run assembles again and those whose content was
// intact but whose mode was not the one the install gives.
struct Repaired {
  std::vector<std::string> files;
  std::uint64_t modes_set = 0;  // of them, those that got their mode back in place
};

// Files the scan found intact that no longer look as it saw them (removed, replaced or changed while the scan went
// on over the rest of the build) join its failed ones, so that the run assembles them and the repair names them.
// An intact file with another mode gets the install's set in place, on the very file the scan hashed: opened as
// the scan opens it, never through a link. It counts as repaired only where it shows that mode afterwards; where the
// file system keeps no modes and the one the file shows serves, it is intact, and where that does not serve, it is
// assembled again. One stat a file; call it just before the run.
Repaired recheck_intact(const InstallFolder& folder, const Manifest& manifest, Verified& verified,
                        Chmod chmod = ::fchmod);

}  // namespace install
}  // namespace cv
