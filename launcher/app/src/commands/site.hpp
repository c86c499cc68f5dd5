#pragma once
// Pages of the product's web site that the launcher may open in the player's browser, and only those.

#include <expected>
#include <string>
#include <string_view>

namespace cv::app {

// The current and the legacy product's site hosts.
inline constexpr std::string_view kSiteHost = "moltrix.example";
inline constexpr std::string_view kLegacySiteHost = "cindervox.example";

// The site base: SITE_URL when it names one of the two sites over https, or localhost / 127.0.0.1, else the
// current site.
std::string site_base();

// Resolves a path on the site or an absolute URL on one of the allowed origins to the URL to open; fails with
// "bad-url" or "url-not-allowed".
std::expected<std::string, std::string> resolve_site_url(std::string_view path_or_url);

// True when a byte lies outside ASCII letters, digits and "#-./:=?_"; false for the empty text.
bool has_unsafe_url_char(std::string_view text);

}  // namespace cv::app
