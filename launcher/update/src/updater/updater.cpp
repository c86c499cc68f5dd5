/*
 * Drives an update from configuration to installed program. Updater::build checks the
 * configuration once and fixes the feed addresses, key, running version and program path; check
 * then asks the feeds in order and turns an accepted release into an Update. That Update streams
 * the package into install_package and supplies the signature check that decides whether the
 * program is replaced. Network access goes through the function objects given to build.
 */
#include "updater/updater.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "updater/install.hpp"

namespace cv::updater {
namespace {

// The cap is the fetch's to enforce; checked again so that no fetch can hand over more.
Result<std::string> fetch_capped(const Fetch& fetch, const std::string& url, std::uint64_t cap) {
  auto body = fetch(url, cap);
  if (body && body->size() > cap) return fail("response exceeds {} bytes", cap);
  return body;
}

Result<std::filesystem::path> running_program() {
  // The error_code overload reports failure as a value, so it can be returned as a Status-style
  // error instead of thrown.
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("running program not found: {}", ec.message());
  return path;
}

}  // namespace

// The version text is made from release_, not from the moved-from parameter; this relies on
// release_ being declared before version_.
Update::Update(Release release, PublicKey key, Download download, std::filesystem::path program)
    : release_(std::move(release)),
      version_(to_string(release_.version)),
      key_(key),
      download_(std::move(download)),
      program_(std::move(program)) {}

Status Update::download_and_install() const {
  const auto fill = [this](const Sink& write) {
    // The cap is the download's to enforce; counted again so that no download can hand over more.
    std::uint64_t received = 0;
    // The piece that crosses the cap is refused before it is written, so no more than kPackageCap
    // bytes reach the file.
    auto got = download_(release_.url, kPackageCap, [&](std::string_view piece) -> Status {
      received += piece.size();
      if (received > kPackageCap) return fail("response exceeds {} bytes", kPackageCap);
      return write(piece);
    });
    return with_context(std::move(got), fmt::format("download {}", release_.url));
  };
  // The signature is judged on the bytes read back from disk, so a bad save is caught as well as a
  // bad download.
  return install_package(program_, fill, [this](std::string_view saved) {
    return with_context(verify(key_, release_.signature, saved), "package signature");
  });
}

Result<Updater> Updater::build(const UpdaterConfig& config, std::string_view current_version, Comparator comparator,
                               Fetch fetch, Download download, std::optional<std::filesystem::path> program) {
  Updater updater;
  if (config.endpoints.empty()) return fail("no update endpoint configured");
  for (const std::string& endpoint : config.endpoints) {
    // One endpoint that is not https fails the whole build, even when others are usable.
    if (!is_https_url(endpoint)) return fail("update endpoint is not https: {}", endpoint);
    updater.feed_urls_.push_back(feed_url(endpoint, this_target(), this_arch()));
  }
  auto key = public_key_from_base64(config.public_key);
  if (!key) return fail(std::move(key.error()).context("update public key"));
  auto current = CV_TRY(parse_version(current_version));
  if (!program) program = CV_TRY(running_program());
  updater.key_ = *key;
  updater.current_ = std::move(current);
  updater.comparator_ = std::move(comparator);
  updater.fetch_ = std::move(fetch);
  updater.download_ = std::move(download);
  updater.program_ = std::move(*program);
  return updater;
}

Result<std::optional<Update>> Updater::check() const {
  std::vector<std::string> failures;
  for (const std::string& url : feed_urls_) {
    auto body = fetch_capped(fetch_, url, kFeedCap);
    // A failed fetch and an unreadable feed end up in the same error, and either one moves on to
    // the next endpoint.
    auto release = body ? parse_feed(*body) : fail(std::move(body.error()));
    if (!release) {
      failures.push_back(fmt::format("{}: {}", url, release.error().render()));
      continue;
    }
    // The first readable feed is final: when its release is declined, later endpoints are not
    // asked.
    if (!comparator_(current_, *release)) return std::nullopt;
    // The key, download function and path are copied, so the Update does not refer back to this
    // Updater.
    return Update(std::move(*release), key_, download_, program_);
  }
  return fail("no update feed could be read ({})", fmt::join(failures, "; "));
}

}  // namespace cv::updater
