/*
 * Judges paths, as text and as resolved by the system, to decide what the cleanup may remove. One
 * splitter turns a path into views of its raw bytes, and the comparisons, the normal form, the
 * parent and the name rules build on it, so they agree on what a component is. The candidate check
 * runs the rules that need only the text first and ends in the overlap check, which also resolves
 * each protected entry. The path under test is never resolved here: a caller that wants its real
 * location judged passes that path as well.
 */
#include "legacy_cleanup/paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "env.hpp"
#include "redact.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

bool is_name(std::string_view component) { return component != "/" && component != "." && component != ".."; }

// The components as raw bytes; "/" stands for the root (no name can hold a slash).
std::vector<std::string_view> raw_components(std::string_view path) {
  // The views point into the caller's text, which must outlive them. "./a//b/./c/" gives ".", "a",
  // "b", "c", and "/a/../b" gives "/", "a", "..", "b".
  std::vector<std::string_view> out;
  if (path.starts_with('/'))
    out.push_back("/");
  else if (path == "." || path.starts_with("./"))
    out.push_back(".");
  std::size_t start = 0;
  // The last part ends at path.size(), which sets start one past it and ends the loop. An empty
  // path takes one round and adds nothing.
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

bool is_protected_product_name(std::string_view name) {
  const std::string lower = ascii_lower(utf8_lossy(name));
  return lower == "zorvan" || lower == "moltrix";
}

bool is_system_folder_name(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"users", "games", "windows", "program files",
                                                             "program files (x86)"};
  // The names compared are plain ASCII, so a name that is not valid UTF-8 can equal none of them.
  if (!is_valid_utf8(name)) return false;
  const std::string lower = ascii_lower(name);
  return std::ranges::find(kNames, lower) != kNames.end();
}

// Neither these nor a folder above them may go, but a folder inside one may: an install below the
// home folder is not refused on the home folder's account.
std::vector<fs::path> protected_paths(const CleanupEnv& env) {
  std::vector<fs::path> out = {env.config_root, env.state_dir};
  if (env.home) {
    out.push_back(*env.home);
    out.push_back(*env.home / "Games");
  }
  for (const auto* optional : {&env.data_local_dir, &env.data_dir, &env.config_dir, &env.current_exe, &env.appimage})
    if (*optional) out.push_back(**optional);
  return out;
}

// Every folder the running launcher writes: the install, its channels' folders, its data folder and the web
// view's folder. The channels' and the web view's folders are judged on their own too since each may be a link
// to another place.
std::vector<fs::path> protected_subtrees(const CleanupEnv& env) {
  std::vector<fs::path> out = {env.install_dir, env.install_dir / "stable", env.install_dir / "playtest", env.state_dir,
                               web_view_folder(env.state_dir)};
  for (const auto& root : {env.default_moltrix_root(), env.default_zorvan_root()})
    if (root) out.push_back(*root);
  return out;
}

// Both directions count here, unlike for the protected paths: a folder inside a protected subtree
// is refused as much as one that holds it.
bool overlaps(const fs::path& a, const fs::path& b) { return is_same_or_ancestor(a, b) || is_same_or_ancestor(b, a); }

}  // namespace

fs::path normal_path(const fs::path& path) {
  const std::string_view text = path.native();
  std::string out = text.starts_with('/') ? "/" : "";
  for (std::string_view component : raw_components(text)) {
    // The root's slash is in `out` already, so "/" comes out as "/" and "//a/./b/" as "/a/b".
    if (component == "/") continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += component;
  }
  return out;
}

bool is_real_dir(const fs::path& path) {
  struct stat st {};
  return ::lstat(normal_path(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_real_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(normal_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<fs::path> canonical_path(const fs::path& path) {
  // c_str() would end at the NUL and realpath would resolve a shorter, different path.
  if (path.native().find('\0') != std::string::npos) return fail(os_error(EINVAL));
  // With a null buffer realpath allocates the result with malloc, hence the std::free deleter.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return fail(os_error(errno));
  return fs::path(resolved.get());
}

std::vector<std::string> path_component_keys(const fs::path& path) {
  std::vector<std::string> keys;
  for (std::string_view component : raw_components(path.native())) keys.push_back(utf8_lossy(component));
  return keys;
}

bool is_same_or_ancestor(const fs::path& a, const fs::path& b) {
  const auto ka = path_component_keys(a);
  const auto kb = path_component_keys(b);
  // Whole components are compared, so "/a/b" begins "/a/b/c" but not "/a/bc". The size test must
  // come before std::equal, which reads as many keys from kb as ka has.
  return !ka.empty() && kb.size() >= ka.size() && std::equal(ka.begin(), ka.end(), kb.begin());
}

// "/a/b" gives "/a" and "/a" gives "/". A lone "a" gives none, since nothing stands before it.
std::optional<fs::path> parent_of_name(const fs::path& path) {
  const auto components = raw_components(path.native());
  if (components.empty() || !is_name(components.back())) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    if (!parent.empty() && parent.back() != '/') parent += '/';
    parent += components[i];
  }
  if (parent.empty()) return std::nullopt;
  return fs::path(parent);
}

bool names_protected_product(const fs::path& path) {
  return std::ranges::any_of(raw_components(path.native()),
                             [](std::string_view c) { return is_name(c) && is_protected_product_name(c); });
}

Status check_candidate_path(const CleanupEnv& env, const fs::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with('/')) return fail("candidate path is not absolute");
  const auto components = raw_components(text);
  // The later rules compare names as text, so "/a/b/../c" would pass for something inside /a/b
  // although it lies elsewhere.
  if (std::ranges::find(components, "..") != components.end()) return fail("candidate path contains parent traversal");
  // The root counts as one component: "/a" has two and is refused, "/a/b" has three and goes on.
  if (components.size() < 3) return fail("candidate path has fewer than 3 components");
  if (names_protected_product(path)) return fail("candidate touches protected MOLTRIX/ZORVAN path");
  // Only the last name is judged, so a folder inside "Games" passes this rule while "Games" itself
  // does not.
  if (is_name(components.back()) && is_system_folder_name(components.back()))
    return fail("candidate is a protected directory");
  return check_protected_overlap(env, path);
}

Status check_protected_overlap(const CleanupEnv& env, const fs::path& path) {
  for (const fs::path& p : protected_paths(env)) {
    if (is_same_or_ancestor(path, p)) return fail("candidate is equal to or ancestor of a protected path");
    // A protected entry that cannot be resolved, such as a missing one, is judged by its text
    // alone.
    if (auto c = canonical_path(p); c && is_same_or_ancestor(path, *c))
      return fail("candidate is equal to or ancestor of a canonical protected path");
  }
  for (const fs::path& s : protected_subtrees(env)) {
    if (overlaps(path, s)) return fail("candidate overlaps protected MOLTRIX/ZORVAN subtree");
    if (auto c = canonical_path(s); c && overlaps(path, *c))
      return fail("candidate overlaps canonical MOLTRIX/ZORVAN subtree");
  }
  return {};
}

}  // namespace cv::legacy_cleanup
