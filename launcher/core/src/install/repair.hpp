#pragma once
// The repair scan: hashes every file of a build in full and rewrites the install index from what it finds, so
// that the install run that follows fetches exactly the files that are missing or damaged.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "error.hpp"
#include "install/folder.hpp"
#include "install/index.hpp"
#include "manifest.hpp"

namespace cv {

class Control;

namespace install {

// How many files the scan hashes at once: one per core.
std::size_t hash_threads();

// What the scan found, for the install run that follows (its failed files in manifest order); "cancelled" when
// `control` is (seen before each file; nothing is saved then) or the error of saving the index. Intact files get a
// fresh index entry, failed ones lose theirs. Files are hashed on `hash_threads` threads. Only regular files are read,
// never past their recorded size plus one byte. Blocking.
Result<Verified> verify_files(const InstallFolder& folder, const Control& control, const Manifest& manifest,
                              std::atomic<std::uint64_t>& done_bytes, std::atomic<std::uint64_t>& done_files);

}  // namespace install
}  // namespace cv
