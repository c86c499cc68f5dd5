/*
 * Walks the stable and playtest folders of the current install depth first and fails at the first
 * link that resolves to the given folder or into it. One LinkSearch serves both channels, so the
 * entry count adds up across them, while the depth starts at 0 for each. Links are resolved but
 * not entered, and plain files are just counted.
 */
#include "legacy_cleanup/channel_links.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstddef>

#include "legacy_cleanup/paths.hpp"
#include "legacy_cleanup/real_files.hpp"
#include "redact.hpp"

namespace cv::legacy_cleanup {
namespace {

namespace fs = std::filesystem;

// Far above what a game install holds; the look stays a quick listing even at the limit.
constexpr std::size_t kMaxEntries = 100'000;
// The channel folder itself is depth 0, so a folder at depth 64 is still read and one at depth 65
// ends the search with an error.
constexpr int kMaxDepth = 64;

constexpr std::array<const char*, 2> kChannels = {"stable", "playtest"};

unsigned char entry_type(int dir, const DirEntry& entry) {
  // Some file systems leave the type out of a listing, and then a stat that follows no link
  // supplies it. Anything that is neither a link nor a folder comes back as DT_REG, which look_in
  // passes over.
  if (entry.type != DT_UNKNOWN) return entry.type;
  struct stat st {};
  if (::fstatat(dir, entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
}

class LinkSearch {
 public:
  explicit LinkSearch(const fs::path& folder) : folder_(folder) {}

  // Looks through the open folder `dir` at `path`, entering its real subfolders.
  Status look_in(int dir, const fs::path& path, int depth) {
    if (depth > kMaxDepth) return fail("the current install is too deep to look through for links");
    for (const DirEntry& entry : list_entries(dir).value_or(std::vector<DirEntry>{})) {
      if (++entries_ > kMaxEntries) return fail("the current install holds too many entries to look through for links");
      const unsigned char type = entry_type(dir, entry);
      if (type == DT_LNK) {
        CV_TRY(judge_link(path / entry.name));
      } else if (type == DT_DIR) {
        const install::Fd sub = open_real_dir_at(dir, entry.name.c_str());
        if (sub) CV_TRY(look_in(sub.get(), path / entry.name, depth + 1));
      }
    }
    return {};
  }

 private:
  // A link that leads nowhere holds nothing of the folder.
  Status judge_link(const fs::path& link) const {
    const auto target = canonical_path(link);
    // The test runs one way: with folder_ as /g/old, a link to /g/old/data is an error, while a
    // link to /g, above it, is not.
    if (target && is_same_or_ancestor(folder_, *target))
      return fail("a link of the current install leads into it: {}", redact::shown_path(link));
    return {};
  }

  // This is a reference, so the path given to the constructor must outlive the search.
  const fs::path& folder_;
  std::size_t entries_ = 0;
};

}  // namespace

Status check_channel_links(const CleanupEnv& env, const fs::path& folder) {
  LinkSearch search(folder);
  for (const char* channel : kChannels) {
    const fs::path path = env.install_dir / channel;
    const install::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) CV_TRY(search.look_in(dir.get(), path, 0));
  }
  return {};
}

}  // namespace cv::legacy_cleanup
