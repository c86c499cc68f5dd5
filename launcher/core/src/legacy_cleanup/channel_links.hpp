#pragma once
// Links in the current install that lead out of it: a folder the cleanup would remove stays while the current game
// reaches into it through one.

#include <filesystem>

#include "error.hpp"
#include "legacy_cleanup/cleanup_env.hpp"

namespace cv::legacy_cleanup {

// Fails, naming the link, when a symbolic link under the install's stable or playtest folder resolves to
// `folder` (a canonical path) or into it. Only links are looked at, none is followed, and a channel folder that
// is itself a link is looked through where it leads. A channel folder too large to look through (more than
// 100,000 entries or 64 folders deep) fails as well: what cannot be looked through is not proven free of links.
Status check_channel_links(const CleanupEnv& env, const std::filesystem::path& folder);

}  // namespace cv::legacy_cleanup
