#pragma once
// The update feed: one small JSON document per target and architecture,
//   {"version": "1.3.3", "url": "https://.../package", "signature": "<Base64 text of the package's .minisig>"}
// Other members are ignored, so a feed may carry notes or dates for people.

#include <string>
#include <string_view>

#include "error.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace cv::updater {

// One release as a feed offers it.
struct Release {
  Version version;
  std::string url;  // the package; https only
  Signature signature;
};

Result<Release> parse_feed(std::string_view text);

// The feed address of one endpoint: "{{target}}" and "{{arch}}" filled in.
std::string feed_url(std::string_view endpoint, std::string_view target, std::string_view arch);

// The names this build fills in: "linux", "darwin" or "windows"; "x86_64" or "aarch64".
std::string_view this_target();
std::string_view this_arch();

// Every request of the updater goes over TLS.
bool is_https_url(std::string_view url);

}  // namespace cv::updater
