#pragma once
// The path rules that decide whether the legacy cleanup may remove a folder, and the symbolic-link-aware
// tests every cleanup step judges paths by. A symbolic link is never a real folder or a real file here.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"

namespace cv::legacy_cleanup {

// lstat reports a folder (never a link to one).
bool is_real_dir(const std::filesystem::path& path);
// lstat reports a regular file (never a link to one).
bool is_real_file(const std::filesystem::path& path);
// realpath of the path, or the system's error (a missing path, a loop, a NUL byte).
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// The path with its inner "." names, repeated slashes and trailing slash dropped, so that no final symbolic link is
// followed because of a trailing "/" or "/.". ".." stays: only the path rules judge it.
std::filesystem::path normal_path(const std::filesystem::path& path);

// The components as texts: "/" for the root, "." for a leading "." of a relative path, ".." as it stands, each
// name as lossy UTF-8. Repeated slashes, inner "." names and a trailing slash add nothing.
std::vector<std::string> path_component_keys(const std::filesystem::path& path);
// `a` has at least one component and its components begin those of `b`.
bool is_same_or_ancestor(const std::filesystem::path& a, const std::filesystem::path& b);
// The path without its last name; none when the last component is no name.
std::optional<std::filesystem::path> parent_of_name(const std::filesystem::path& path);

// Some name in the path is MOLTRIX or ZORVAN in any letter case.
bool names_protected_product(const std::filesystem::path& path);

// Refuses, with the first rule's message, a path that is relative, climbs with "..", is shallower than
// /a/b, names MOLTRIX or ZORVAN, is a system-wide folder by name, holds a protected path of `env`, or overlaps
// a protected subtree of `env`; the protected entries are judged also by their canonical paths.
Status check_candidate_path(const CleanupEnv& env, const std::filesystem::path& path);

// Only the last two kinds of rule: the path neither holds a protected path nor overlaps a protected subtree.
Status check_protected_overlap(const CleanupEnv& env, const std::filesystem::path& path);

}  // namespace cv::legacy_cleanup
