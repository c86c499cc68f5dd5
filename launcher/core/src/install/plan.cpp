#include "install/plan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_set>

#include "digest.hpp"
#include "fs.hpp"
#include "install/beneath.hpp"
#include "install/held.hpp"
#include "text.hpp"

namespace cv {
namespace install {
namespace {

// Records each chunk of `file` lying within its first `length` bytes that is `needed`, unless its hash already
// has a source. `path()` gives the file's path, made only for a file that adds a chunk: most add none.
template <class Path>
void add_leading_chunks(const FileEntry& file, Path path, std::uint64_t length,
                        const std::unordered_set<Sha256Digest>& needed, ChunkSources& sources) {
  std::optional<std::filesystem::path> made;
  std::uint64_t offset = 0;
  for (const Chunk& c : file.chunks) {
    if (c.s > length || offset > length - c.s) break;
    if (needed.contains(c.h))
      if (const auto [source, added] = sources.try_emplace(c.h); added) {
        if (!made) made = path();
        source->second = {*made, offset, c.s};
      }
    offset += c.s;
  }
}

// InstallPlan::sources of the `needed` chunks; `current` tells which of the manifest's files the index vouches
// for.
ChunkSources sources_on_disk(const InstallFolder& folder, const std::optional<Manifest>& installed,
                             const Manifest& manifest, const InstallIndex& index, const std::vector<bool>& current,
                             const std::unordered_set<Sha256Digest>& needed) {
  ChunkSources sources;
  // A run with nothing to assemble (a repair that found every file intact) looks at no file.
  if (needed.empty()) return sources;
  if (installed) {
    // An installed file that the new build lists unchanged at the same path was just looked at.
    std::unordered_map<std::string_view, std::size_t> listed;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) listed.emplace(manifest.files[i].path, i);
    Folders folders(folder.root);
    for (const FileEntry& f : installed->files) {
      const auto same = listed.find(f.path);
      const bool unchanged = same != listed.end() && manifest.files[same->second].sha256 == f.sha256 &&
                             manifest.files[same->second].size == f.size;
      const auto path = [&] { return native(folder.root, f.path); };
      if (unchanged ? current[same->second] : is_index_current(folders, f, index))
        add_leading_chunks(f, path, UINT64_MAX, needed, sources);
    }
  }
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto path = [&] { return native(folder.root, manifest.files[i].path); };
    if (current[i]) add_leading_chunks(manifest.files[i], path, UINT64_MAX, needed, sources);
  }

  auto partial = partial_files(staging_files_dir(folder.root));
  if (!partial) return sources;
  for (const FileEntry& f : manifest.files) {
    const auto length = partial->find(f.sha256.hex());
    const auto staged = [&] { return staging_file(folder, f); };
    if (length != partial->end()) add_leading_chunks(f, staged, length->second, needed, sources);
  }
  return sources;
}

// What the staging chunks folder holds, by chunk hash, read once rather than asked for chunk by chunk: the staged
// chunks, and the held files with their metadata.
struct StagingChunks {
  std::unordered_set<Sha256Digest> staged;
  std::unordered_map<Sha256Digest, struct stat> held;
};

StagingChunks staging_chunks(const std::filesystem::path& folder) {
  StagingChunks found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const auto hash = Sha256Digest::from_hex(name)) {
      found.staged.insert(*hash);
    } else if (const auto chunk = held_file_chunk(name)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) found.held.emplace(*chunk, st);
    }
  }
  return found;
}

// Files that earlier runs placed and the index records, which no installed build names (a first install or an
// update that stopped before its end) and the new build does not list: stale as well, but only while each is still
// the very file placed. Whatever else stands at such a path is the player's.
void add_stale_placed(const std::filesystem::path& root, const InstallIndex& index, const Manifest& manifest,
                      std::vector<std::string>& stale) {
  std::unordered_set<std::string_view> known(stale.begin(), stale.end());
  for (const FileEntry& f : manifest.files) known.insert(f.path);
  std::vector<std::string> unknown;
  for (const auto& entry : index)
    if (!known.contains(entry.first)) unknown.push_back(entry.first);
  // In path order, so that files of one folder follow each other and the folder is opened once.
  std::ranges::sort(unknown);
  Folders folders(root);
  for (std::string& path : unknown)
    if (is_as_placed(folders, path, index.at(path))) stale.push_back(std::move(path));
}

// Stored bytes of the chunks that the build adds to the installed one and that lie on disk already: all of them
// but the downloads.
std::uint64_t on_disk(const std::optional<Manifest>& installed, const Manifest& manifest,
                      const std::vector<Chunk>& downloads) {
  std::unordered_set<Sha256Digest> seen;
  if (installed)
    for (const FileEntry& f : installed->files)
      for (const Chunk& c : f.chunks) seen.insert(c.h);
  for (const Chunk& c : downloads) seen.insert(c.h);
  std::uint64_t bytes = 0;
  for (const FileEntry& f : manifest.files)
    for (const Chunk& c : f.chunks)
      if (seen.insert(c.h).second) bytes += c.z;
  return bytes;
}

std::string plan_kind(const std::optional<Manifest>& installed, const Manifest& manifest, const InstallPlan& plan) {
  const std::size_t files_to_assemble = plan.file_indices.size();
  if (installed && files_to_assemble == 0 && plan.stale.empty() && installed->version == manifest.version)
    return "none";
  if (!installed && files_to_assemble == manifest.files.size()) return "install";
  return "update";
}

}  // namespace

std::filesystem::path staging_dir(const std::filesystem::path& root) { return state_dir(root) / "staging"; }
std::filesystem::path staging_chunks_dir(const std::filesystem::path& root) { return staging_dir(root) / "chunks"; }
std::filesystem::path staging_files_dir(const std::filesystem::path& root) { return staging_dir(root) / "files"; }

std::vector<std::size_t> files_to_fetch(const std::filesystem::path& root, const Manifest& manifest,
                                        const InstallIndex& index) {
  std::vector<std::size_t> out;
  Folders folders(root);
  for (std::size_t i = 0; i < manifest.files.size(); ++i)
    if (!is_index_current(folders, manifest.files[i], index)) out.push_back(i);
  return out;
}

namespace {

// The length of the file up to its first hole. Chunks written in place may lie beyond holes, and only the bytes
// in front of the first one can be the file's leading chunks.
std::uint64_t leading_length(const std::filesystem::path& path, std::uint64_t size) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return size;
  const off_t hole = ::lseek(fd.get(), 0, SEEK_HOLE);
  return hole < 0 ? size : std::min(size, static_cast<std::uint64_t>(hole));
}

}  // namespace

Result<PartialFiles> partial_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(os_error(ec.value()));
  PartialFiles out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || !name.ends_with(".part")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    out.insert_or_assign(name.substr(0, name.size() - 5),
                         leading_length(it->path(), static_cast<std::uint64_t>(st.st_size)));
  }
  return out;
}

std::filesystem::path staging_file(const InstallFolder& folder, const FileEntry& file) {
  return staging_files_dir(folder.root) / (file.sha256.hex() + ".part");
}

std::vector<std::string> stale_files(const Manifest& installed, const Manifest& manifest) {
  std::unordered_set<std::string_view> kept;
  for (const FileEntry& f : manifest.files) kept.insert(f.path);
  std::vector<std::string> out;
  for (const FileEntry& f : installed.files)
    if (!kept.contains(f.path)) out.push_back(f.path);
  return out;
}

std::filesystem::path native(const std::filesystem::path& root, std::string_view manifest_path) {
  std::filesystem::path out = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = manifest_path.find('/', start);
    out /= manifest_path.substr(start, slash - start);
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

json::Sorted plan_to_value(const InstallPlan& plan) {
  return {{"kind", plan.kind},
          {"files", plan.files},
          {"totalFiles", plan.total_files},
          // What is still to fetch: the stored bytes that earlier fetches kept are there already.
          {"bytes", plan.bytes - plan.held},
          {"rawBytes", plan.raw_bytes}};
}

std::filesystem::path InstallFolder::staging_chunk(const Sha256Digest& hash) const {
  return staging_chunks_dir(root) / hash.hex();
}

InstallPlan InstallFolder::plan(const Manifest& manifest, std::optional<Verified> verified) const {
  const bool scanned = verified && verified->intact.size() == manifest.files.size();
  const std::optional<Manifest> previous = scanned ? std::move(verified->installed) : installed();
  InstallPlan plan;
  std::vector<bool> current;
  if (scanned) {
    plan.index = std::move(verified->index);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
      current.push_back(verified->intact[i].has_value());
      if (!current[i]) plan.file_indices.push_back(i);
    }
  } else {
    plan.index = read_index();
    plan.file_indices = install::files_to_fetch(root, manifest, plan.index.index);
    current.assign(manifest.files.size(), true);
    for (const std::size_t i : plan.file_indices) current[i] = false;
  }
  std::unordered_set<Sha256Digest> needed;
  for (const std::size_t i : plan.file_indices)
    for (const Chunk& c : manifest.files[i].chunks) needed.insert(c.h);
  plan.sources = install::sources_on_disk(*this, previous, manifest, plan.index.index, current, needed);
  const auto staging = install::staging_chunks(install::staging_chunks_dir(root));
  std::unordered_set<Sha256Digest> seen;
  for (const std::size_t i : plan.file_indices) {
    for (const Chunk& c : manifest.files[i].chunks) {
      if (!seen.insert(c.h).second || plan.sources.contains(c.h)) continue;
      // A staged chunk counts whatever its content; the assembly checks it and fetches the chunk if it is bad.
      if (staging.staged.contains(c.h)) continue;
      plan.downloads.push_back(c);
      plan.bytes += c.z;
      plan.raw_bytes += c.s;
      if (const auto held = staging.held.find(c.h); held != staging.held.end())
        plan.held += install::usable_held(held->second, c.z);
    }
  }
  if (previous) plan.stale = install::stale_files(*previous, manifest);
  install::add_stale_placed(root, plan.index.index, manifest, plan.stale);
  plan.kept = plan.held + install::on_disk(previous, manifest, plan.downloads);
  plan.recorded = previous == manifest;
  plan.kind = install::plan_kind(previous, manifest, plan);
  plan.files = plan.file_indices.size();
  plan.total_files = manifest.files.size();
  return plan;
}

}  // namespace install
}  // namespace cv
