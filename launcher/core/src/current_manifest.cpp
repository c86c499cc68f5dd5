/*
 * Gets a channel's manifest by walking the build hosts in order of preference until one delivers
 * bytes that pass every check. Each host is tried for the compressed document and then, unless it
 * was unreachable or the fetch was cancelled, for the plain one; both end in the same
 * verification. The shared host health both shapes the order and is updated by the outcome, so a
 * later call starts from what this one learned.
 */
#include "current_manifest.hpp"

#include "chunk.hpp"
#include "digest.hpp"
#include "env.hpp"
#include "fs.hpp"
#include "log.hpp"
#include "url.hpp"

namespace cv {
namespace {

// The first back-off of a manifest fetch.
constexpr std::chrono::seconds kManifestBackoff{1};

}  // namespace

std::string current_manifest_url(std::string_view host, std::string_view channel) {
  return join_segments(host, {channel, platform(), "current.json"});
}

Result<Manifest> verify_fetched_manifest(const std::optional<std::string>& expected_sha256, std::string_view channel,
                                         std::string_view bytes) {
  // The digest is taken over the uncompressed bytes and checked before parsing, so both forms of
  // the document answer to one announced value.
  if (expected_sha256 && sha256_hex(bytes) != *expected_sha256)
    return fail("manifest hash does not match channels.json");
  auto manifest = CV_TRY(Manifest::parse(bytes));
  if (manifest.game != "moltrix") return fail(Error::with_code("this build is not MOLTRIX"));
  if (manifest.channel != channel || manifest.platform != platform())
    return fail("manifest is for another channel or platform");
  return manifest;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split_hosts_by_cooldown(
    std::vector<std::size_t> indices, const std::vector<std::string>& hosts, net::HostHealth& health) {
  std::pair<std::vector<std::size_t>, std::vector<std::size_t>> split;
  for (std::size_t index : indices)
    (health.is_cooled_down(hosts.at(index)) ? split.second : split.first).push_back(index);
  return split;
}

Result<Manifest> fetch_current_manifest(const net::Client& client, const std::vector<std::string>& hosts,
                                        std::size_t winner, std::string_view channel, const ChannelEntry& entry,
                                        net::HostHealth& health, const net::FetchOptions& options) {
  const std::size_t n = hosts.size();
  if (n == 0) return fail("no build host");
  std::vector<std::size_t> rotated;
  // Starts at the winner and wraps around: three hosts with winner 1 give 1, 2, 0.
  for (std::size_t k = 0; k < n; ++k) rotated.push_back((winner + k) % n);
  auto [order, cooling] = split_hosts_by_cooldown(std::move(rotated), hosts, health);
  order.insert(order.end(), cooling.begin(), cooling.end());
  const std::uint32_t attempts = n < 2 ? 5 : 2;
  const auto is_cancelled = [](const Error& error) { return error.code() == "cancelled"; };

  std::optional<Error> last;
  for (const std::size_t i : order) {
    const std::string& host = hosts[i];
    // The health is asked again at each host's turn. A sole host keeps all five attempts even
    // while cooling down, since there is nothing else to turn to.
    const std::uint32_t tries = health.is_cooled_down(host) && n > 1 ? 1 : attempts;
    const std::string url = current_manifest_url(host, channel);
    const auto verify = [&](std::string_view bytes) {
      return verify_fetched_manifest(entry.manifest_sha256, channel, bytes);
    };
    auto fetch_host = [&]() -> Result<Manifest> {
      // A compressed copy that is damaged, too large or fails verification is logged and falls
      // through to the plain form. So does a 404, but silently.
      auto packed = net::get_with_resume(client, url + ".zst", tries, kManifestBackoff, options);
      if (packed) {
        auto bytes = decode_zstd_bounded(*packed, kDocumentCap);
        auto checked = bytes ? verify(*bytes) : fail(std::move(bytes.error()));
        if (checked) return checked;
        log::line("launcher: {}.zst: {}; the plain manifest next", url, checked.error().render());
      } else if (is_cancelled(packed.error())) {
        return fail(std::move(packed.error()));
      } else if (net::is_host_unreachable_error(packed.error())) {
        return fail(std::move(packed.error()).context(url + ".zst"));
      } else if (packed.error().http_status() != 404) {
        log::line("launcher: {}.zst: {}; the plain manifest next", url, packed.error().render());
      }
      // The failure leaves only this lambda, so the loop below still moves on to the next host.
      const auto plain = CV_TRY(net::get_with_resume(client, url, tries, kManifestBackoff, options));
      return verify(plain);
    };
    auto manifest = fetch_host();
    if (manifest) {
      health.mark_healthy(host);
      return manifest;
    }
    // Must come before the health update and the log line, because a cancelled fetch says nothing
    // about the host.
    if (is_cancelled(manifest.error())) return manifest;
    if (net::is_host_unreachable_error(manifest.error())) health.mark_unhealthy_for(host, net::kHostCooldown);
    log::line("launcher: manifest {} from {}: {}", channel, host, manifest.error().render());
    last = std::move(manifest.error());
  }
  // `last` is set here: there is at least one host, and each pass either returns or stores its
  // error.
  log::line("launcher: manifest {}: {}", channel, last->render());
  return fail(std::move(*last));
}

}  // namespace cv
