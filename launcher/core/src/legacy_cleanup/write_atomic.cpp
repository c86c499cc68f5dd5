/*
 * Writes a file through a temporary in the target's own folder, so the final rename stays within
 * one folder.
 */
#include "legacy_cleanup/write_atomic.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <system_error>

#include "fs.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> temp_counter{0};

// The process id separates processes and the counter separates writes within one: process 70
// writing b.json as its third file uses ".b.json.tmp.70.2".
fs::path temp_path_for(const fs::path& folder, const fs::path& target) {
  const fs::path name = target.filename();
  const bool usable = !name.empty() && name != "." && name != ".." && is_valid_utf8(name.native());
  const std::uint64_t n = temp_counter.fetch_add(1);
  return folder / fmt::format(".{}.tmp.{}.{}", usable ? name.native() : "state", ::getpid(), n);
}

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes) {
  // A bare file name has an empty parent path, which create_directories refuses, so the current
  // folder stands in.
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  return write_file_atomic(target, bytes, {.temp_path = temp_path_for(folder, target), .mode = 0666});
}

}  // namespace cv::legacy_cleanup
