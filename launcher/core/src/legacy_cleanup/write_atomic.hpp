#pragma once
// The legacy cleanup's atomic file write: the target holds either its old or its complete new content.

#include <filesystem>
#include <string_view>

#include "error.hpp"

namespace cv::legacy_cleanup {

// Creates the target's folder when missing, writes a temporary ".{name}.tmp.{pid}.{n}" beside the target (n
// counts every write of the process), flushes it and renames it over the target; a symbolic link at the
// target is replaced, never followed. Errors are the operating system's, without added context.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes);

}  // namespace cv::legacy_cleanup
