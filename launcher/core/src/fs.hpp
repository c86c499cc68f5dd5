#pragma once
// File helpers: whole-file reads with a cap, and the atomic write that everything that must survive a crash
// goes through.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace cv {

// Documents, chunks and index files read from outside are capped at 64 MiB.
inline constexpr std::uint64_t kDocumentCap = 64ull << 20;

// An open file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept;
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const { return fd_; }
  // Closes now; a late write error (a network file system may report one only here) is the result.
  Status close();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Opens `name` in the folder `dir_fd` (AT_FDCWD for a path) for reading, with `flags` added, only when it is a
// regular file. Whoever can replace the file may leave a FIFO or a device there: the open does not wait for a
// writer, and such an entry fails with "not a regular file" before anything is read.
Result<Fd> open_regular_at(int dir_fd, const char* name, int flags = 0);
Result<Fd> open_regular(const std::filesystem::path& path);

// Reads a whole regular file; more than `cap` bytes fails with "file exceeds {cap} bytes".
Result<std::string> read_file(const std::filesystem::path& path, std::uint64_t cap = UINT64_MAX);

// Reads an open file descriptor to its end; more than `cap` bytes fails like `read_file`.
Result<std::string> read_all(int fd, std::uint64_t cap = UINT64_MAX);

// A call with the signature of write(2); tests give write_all answers that no file system gives on demand.
using Writer = ssize_t (*)(int fd, const void* data, std::size_t size);

// Writes all bytes to an open file descriptor, retrying short writes and interruptions. A write that writes
// nothing fails with "failed to write whole buffer".
Status write_all(int fd, std::string_view bytes, Writer writer = ::write);
// Writes all bytes at `offset` of an open file descriptor, retrying short writes and interruptions.
Status pwrite_all(int fd, std::string_view bytes, std::uint64_t offset);

// Large files are read and copied in pieces of this size: larger pieces make every copy out of the page cache
// miss the processor's cache, which costs more than the calls saved.
inline constexpr std::size_t kReadPiece = 128 << 10;

// Hands the `size` bytes at `offset` of `fd` to `take` in pieces of at most the buffer's size, until `take`
// says false ("stopped"). An early end of the file is an error.
template <class Take>
Status read_region(int fd, std::uint64_t offset, std::uint64_t size, std::string& buffer, Take take) {
  for (std::uint64_t done = 0; done < size;) {
    const ssize_t n =
        ::pread(fd, buffer.data(), std::min<std::uint64_t>(buffer.size(), size - done), static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error(errno));
    if (n == 0) return fail("unexpected end of file");
    if (!take(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) return fail("stopped");
    done += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Whether the open file `fd` is still the one at `path` (never following a link there): a lock taken on a file
// that was replaced or removed meanwhile guards nothing.
bool is_file_at(int fd, const std::filesystem::path& path);

// Makes the folder and its missing parents (0777 less the umask); a failure names the folder that could not be
// made. Each folder it made is added to `made` when given, outermost first, also those made before a failure.
Status create_folders(const std::filesystem::path& folder, std::vector<std::filesystem::path>* made = nullptr);

struct AtomicWrite {
  // The temporary file beside the target; by default the target's name with ".tmp" appended.
  std::optional<std::filesystem::path> temp_path{};
  unsigned mode = 0644;
  // Also flush the folder after the rename, so the rename itself survives a power cut.
  bool sync_folder = false;
};

// Writes `bytes` to a temporary file beside the target (created with O_EXCL and O_NOFOLLOW, so a planted link
// is never followed), flushes it to stable storage and renames it over the target. A crash leaves either the
// old or the new content, never an empty or partial file.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes, const AtomicWrite& how = {});

// The same through a temporary named ".{name}.tmp.{pid}.{n}" (n counts the process's writes, so concurrent writers
// never share one; `fallback_name` stands for a name that is not UTF-8), after creating the target's folder.
Status write_file_atomic_unique(const std::filesystem::path& target, std::string_view bytes, unsigned mode,
                                bool sync_folder, std::string_view fallback_name);

}  // namespace cv
