/*
 * Finds folders that may hold an old install and decides whether one may be removed, without
 * deleting anything itself. Discovery is broad and cheap: it gathers folders by the mere presence
 * of .cvl/installed.json and lists each canonical folder once. Validation is strict and takes one
 * folder at a time: it judges the paths and links first, then opens the folder and reads the
 * manifest through descriptors, so the order of its steps matters. The first failed test ends
 * validation with an error, and a success hands the open folder and the parsed manifest to the
 * caller.
 */
#include "legacy_cleanup/candidates.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fs.hpp"
#include "json.hpp"
#include "legacy_cleanup/channel_links.hpp"
#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "manifest.hpp"
#include "text.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

Result<LegacyFile> read_legacy_file(const json::Value& value) {
  const auto record = CV_TRY(json::Record::open(value, "LegacyFile", {"path", "size"}));
  LegacyFile file;
  file.path = CV_TRY(record.required(0, json::read_string));
  file.size = CV_TRY(record.optional(1, json::read_u64, std::uint64_t{0}));
  return file;
}

Result<std::optional<std::string>> read_game(const json::Value& value) {
  return json::read_nullable(value, json::read_string);
}

Result<std::vector<LegacyFile>> read_files(const json::Value& value) {
  return json::read_array(value, read_legacy_file);
}

Result<std::string> read_manifest_file(int cvl) {
  struct stat st {};
  // The stat does not follow a link in the last place, so an installed.json that is a link fails
  // the regular-file test below instead of being judged by its target.
  if (::fstatat(cvl, "installed.json", &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(os_error(errno).context("missing .cvl/installed.json"));
  if (!S_ISREG(st.st_mode)) return fail(".cvl/installed.json is not a regular file");
  // A file of exactly kDocumentCap bytes passes. The read below gets the same cap again because
  // the file may grow between the two calls.
  if (static_cast<std::uint64_t>(st.st_size) > kDocumentCap) return fail(".cvl/installed.json exceeds max size");
  return with_context(read_real_file_at(cvl, "installed.json", kDocumentCap), "read .cvl/installed.json");
}

}  // namespace

// Each of the three keys may be absent, so "{}" parses into an empty manifest.
// is_cindervox_manifest then refuses it, as an empty exe matches neither program name.
Result<LegacyManifest> parse_legacy_manifest(std::string_view text) {
  const auto value = CV_TRY(json::parse(text));
  const auto record = CV_TRY(json::Record::open(value, "LegacyManifest", {"game", "exe", "files"}));
  LegacyManifest manifest;
  manifest.game = CV_TRY(record.optional(0, read_game, std::optional<std::string>{}));
  manifest.exe = CV_TRY(record.optional(1, json::read_string, std::string{}));
  manifest.files = CV_TRY(record.optional(2, read_files, std::vector<LegacyFile>{}));
  return manifest;
}

bool is_cindervox_manifest(const LegacyManifest& manifest) {
  // A non-empty game decides alone: game "other" with exe "CINDERVOX.exe" is refused. The
  // comparison is exact, letter case included.
  if (manifest.game && !manifest.game->empty()) return *manifest.game == "cindervox";
  return manifest.exe == "CINDERVOX.exe" || manifest.exe == "CINDERVOX.x86_64";
}

std::vector<fs::path> dir_entry_paths(const fs::path& folder) {
  std::vector<fs::path> paths;
  const install::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return paths;
  for (const std::string& name : list_names(dir.get()).value_or(std::vector<std::string>{}))
    paths.push_back(folder / name);
  return paths;
}

void probe_candidate_dir(std::set<std::string>& seen, std::vector<fs::path>& list, const fs::path& found) {
  const fs::path folder = normal_path(found);
  if (!is_real_dir(folder)) return;
  struct stat st {};
  // lstat does not follow the last component, so even a dangling link named installed.json counts
  // as present here; validate_candidate later insists on a regular file.
  if (::lstat((folder / ".cvl" / "installed.json").c_str(), &st) != 0) return;
  const auto canonical = canonical_path(folder);
  // The set holds canonical paths while the list keeps the path as found. If legacyInstallDir
  // names a subfolder of the default root, that subfolder is reached from both roots but listed
  // once.
  if (seen.insert(canonical ? canonical->native() : folder.native()).second) list.push_back(folder);
}

std::vector<fs::path> discover_candidates(const CleanupEnv& env, const MigrationState& state) {
  std::vector<fs::path> roots;
  // The default root goes first, so a folder reachable from both roots keeps the path found under
  // this one.
  if (auto root = env.default_old_game_root()) roots.push_back(normal_path(*root));
  if (state.legacyInstallDir)
    if (const std::string_view dir = trim_ws(*state.legacyInstallDir); !dir.empty()) roots.push_back(normal_path(dir));

  std::set<std::string> seen;
  std::vector<fs::path> candidates;
  for (const fs::path& root : roots) {
    if (!is_real_dir(root)) continue;
    probe_candidate_dir(seen, candidates, root);
    // The entries of one folder share its path, so byte order of the paths is byte order of the names.
    std::vector<fs::path> children = dir_entry_paths(root);
    std::ranges::sort(children, {}, [](const fs::path& p) -> const std::string& { return p.native(); });
    for (const fs::path& child : children)
      if (is_real_dir(child)) probe_candidate_dir(seen, candidates, child);
  }
  return candidates;
}

Result<ProvenInstall> validate_candidate(const CleanupEnv& env, const fs::path& found) {
  const fs::path candidate = normal_path(found);
  struct stat st {};
  // lstat shows a link at the candidate itself. Past the next two tests the candidate is a real
  // folder, so the device and inode in `st` are also those of its canonical path and can identify
  // it when it is opened below.
  const bool listed = ::lstat(candidate.c_str(), &st) == 0;
  if (listed && S_ISLNK(st.st_mode)) return fail("candidate is a symlink or reparse point");
  if (!listed || !S_ISDIR(st.st_mode)) return fail("candidate is not a real directory");
  CV_TRY(check_candidate_path(env, candidate));
  auto canonical = canonical_path(candidate);
  if (!canonical) return fail(std::move(canonical.error()).context("canonicalize candidate"));
  // The same rules run again because a folder above the candidate may be a link: the path as found
  // can look allowed while the canonical one leads somewhere protected.
  CV_TRY(check_candidate_path(env, *canonical));
  CV_TRY(check_channel_links(env, *canonical));
  // From here on the candidate is one open folder: renaming it, or a folder above it, or putting a link in its
  // place changes nothing of what is read or removed.
  auto held = hold_folder(*canonical, FolderId{.device = st.st_dev, .inode = st.st_ino});
  if (!held) return fail(std::move(held.error()).context("open candidate"));

  const install::Fd cvl = open_real_dir_at(held->folder.get(), ".cvl");
  if (!cvl) return fail("missing or unsafe .cvl directory");
  const auto text = CV_TRY(read_manifest_file(cvl.get()));
  auto manifest = parse_legacy_manifest(text);
  if (!manifest) return fail(std::move(manifest.error()).context("parse legacy .cvl/installed.json"));
  if (!is_cindervox_manifest(*manifest)) return fail("manifest is not CINDERVOX");
  // An empty exe is accepted, since the manifest may have been recognised by its game field alone.
  if (!manifest->exe.empty() && !safe_rel_path(manifest->exe)) return fail("unsafe exe path in legacy manifest");
  // One unsafe path refuses the whole candidate; the entry is not merely skipped.
  for (const LegacyFile& file : manifest->files)
    if (!safe_rel_path(file.path)) return fail("unsafe file path in legacy manifest: {}", file.path);
  return ProvenInstall{.found = candidate, .held = std::move(*held), .manifest = std::move(*manifest)};
}

}  // namespace cv::legacy_cleanup
