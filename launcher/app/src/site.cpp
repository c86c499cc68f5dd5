/*
 * Settles the site's base address and turns a path or full URL into one that may be used with it.
 * site_base reads the setting anew at each call and gives the built-in https address when the
 * setting is missing, unparsable or refused by accepted_base. resolve_site_url builds on that
 * base, compares origins and returns either the serialised URL or a short error code.
 */
#include "site.hpp"

#include <fmt/format.h>

#include "env.hpp"
#include "text.hpp"
#include "url.hpp"

namespace cv::app {
namespace {

bool accepted_base(const Url& url) {
  if (url.has_credentials()) return false;
  const std::string scheme = url.scheme();
  const std::string host = ascii_lower(url.host());
  if (host == kSiteHost || host == kLegacySiteHost) return scheme == "https";
  return (host == "localhost" || host == "127.0.0.1") && (scheme == "http" || scheme == "https");
}

std::string default_base() { return fmt::format("https://{}", kSiteHost); }

Origin site_origin(std::string_view host) { return {"https", std::string(host), 443}; }

}  // namespace

std::string site_base() {
  const auto setting = env_var("SITE_URL");
  if (!setting) return default_base();
  const std::string candidate(trim_trailing_slashes(trim_ws(*setting)));
  const auto url = Url::parse(candidate);
  return url && accepted_base(*url) ? candidate : default_base();
}

bool has_unsafe_url_char(std::string_view text) {
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("#-./:=?_").find(c) != std::string_view::npos;
    if (!allowed) return true;
  }
  return false;
}

std::expected<std::string, std::string> resolve_site_url(std::string_view path_or_url) {
  const auto bad = std::unexpected(std::string("bad-url"));
  const std::string arg(trim_ws(path_or_url));
  // A leading "//" or "/\" looks like a path but would resolve to another host, so both are
  // refused before the test for a single slash.
  if (arg.empty() || arg.size() > 512 || arg.starts_with("//") || arg.starts_with("/\\")) return bad;
  const auto base = Url::parse(site_base());
  if (!base) return bad;
  const auto target = arg.starts_with("/") ? base->resolve(arg) : Url::parse(arg);
  if (!target || target->has_credentials()) return bad;
  // An origin is scheme, host and port together, so the site's host over http or on another port
  // is refused unless it is the base itself.
  const Origin o = target->origin();
  if (o != base->origin() && o != site_origin(kSiteHost) && o != site_origin(kLegacySiteHost))
    return std::unexpected(std::string("url-not-allowed"));
  const auto serialised = target->text();
  if (!serialised || has_unsafe_url_char(*serialised)) return bad;
  return *serialised;
}

}  // namespace cv::app
