#pragma once
// The documents of a build host's root: manifests per channel and platform, channels.json, news.json with its
// pictures, and live.json.

#include <filesystem>
#include <string>
#include <vector>

#include "error.hpp"
#include "manifest.hpp"

namespace cv::genbuild {

struct Release {
  std::vector<std::string> channels;
  std::vector<std::string> platforms;
  int level = 19;  // of current.json.zst; manifests are small
};

// {channel}/{platform}/current.json and current.json.zst for every pair, each naming its channel and platform,
// and channels.json announcing them with their sizes and manifest digests. `build` gives everything else.
Status write_manifests(const std::filesystem::path& root, const Manifest& build, const Release& release);

// news.json (six items, five of them with a picture under news/), the pictures, and live.json (a current and a
// coming season and an event).
Status write_home_documents(const std::filesystem::path& root, const std::string& version);

}  // namespace cv::genbuild
