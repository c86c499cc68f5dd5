#pragma once
// The update layer the launcher drives: built from its configuration with a version comparator and the
// launcher's HTTP client, it checks the feed and downloads, verifies and installs a package.
//
// The HTTP seams: the feed comes through `Fetch` and the package through `Download`, both of which the launcher
// builds on its pinned-TLS configuration, so the feed and the package are only ever read from a server that
// presents the pinned certificate.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "updater/feed.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/semver.hpp"

namespace cv::updater {

using Fetch = std::function<Result<std::string>(const std::string& url, std::uint64_t cap)>;
// The package's GET: hands the body of a successful answer to `sink` as it arrives; a failed request, an HTTP
// error status or a body longer than `cap` bytes is an error.
using Download = std::function<Status(const std::string& url, std::uint64_t cap, const Sink& sink)>;
// True when `release` is to be installed over the running `current` version.
using Comparator = std::function<bool(const Version& current, const Release& release)>;

inline constexpr std::uint64_t kFeedCap = 1ull << 20;
inline constexpr std::uint64_t kPackageCap = 256ull << 20;

// The update layer's part of the application configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // feed addresses with "{{target}}" and "{{arch}}", tried in order
  std::string public_key;              // Base64 text of the minisign public-key file
};

// An update the feed offered; installs itself.
class Update {
 public:
  // The offered version in canonical form.
  const std::string& version() const { return version_; }
  // Downloads the package beside the program, verifies its signature on the saved bytes and replaces the
  // program with it (install_package). The program is untouched unless everything succeeds.
  Status download_and_install() const;

 private:
  friend class Updater;
  Update(Release release, PublicKey key, Download download, std::filesystem::path program);
  Release release_;
  std::string version_;
  PublicKey key_;
  Download download_;
  std::filesystem::path program_;
};

class Updater {
 public:
  // Fails when the configuration is unusable (no endpoint, an endpoint that is not https, a bad key, an
  // unreadable running version) or the running program cannot be found. `program` defaults to the running
  // program itself.
  static Result<Updater> build(const UpdaterConfig& config, std::string_view current_version, Comparator comparator,
                               Fetch fetch, Download download,
                               std::optional<std::filesystem::path> program = std::nullopt);

  // Reads the feed from the first endpoint that gives a readable one. No update when the comparator
  // declines the release; an error when no endpoint gave a readable feed.
  Result<std::optional<Update>> check() const;

 private:
  Updater() = default;
  std::vector<std::string> feed_urls_;
  Version current_;
  PublicKey key_;
  Comparator comparator_;
  Fetch fetch_;
  Download download_;
  std::filesystem::path program_;
};

}  // namespace cv::updater
