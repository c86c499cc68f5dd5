/*
 * Decides which web addresses may be opened by comparing parsed origins, not text. site_base takes
 * its base from the environment or falls back to the built-in one. resolve_site_url resolves its
 * argument with libcurl's URL parser, checks credentials, origin and characters in turn, and
 * returns the parser's own spelling of the URL.
 */
#include "commands/site.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "env.hpp"
#include "text.hpp"

namespace cv::app {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<std::string> part(const Url& url, CURLUPart which, unsigned flags = 0) {
  // libcurl allocates the text, so it is copied and then released with curl_free. A part the URL
  // lacks gives nullopt.
  char* text = nullptr;
  if (curl_url_get(url.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// An absolute URL, or a reference resolved against `base`.
Url parse_url(const std::string& text, const Url* base = nullptr) {
  // A reference is resolved by setting it on a handle that already holds a URL; the duplicate
  // keeps `base` unchanged. The flag lets schemes unknown to libcurl parse, and the origin checks
  // turn them away later.
  Url url(base ? curl_url_dup(base->get()) : curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return nullptr;
  return url;
}

bool has_credentials(const Url& url) {
  const auto user = part(url, CURLUPART_USER);
  return (user && !user->empty()) || part(url, CURLUPART_PASSWORD).has_value();
}

Origin origin_of(const Url& url) {
  return {ascii_lower(part(url, CURLUPART_SCHEME).value_or("")), ascii_lower(part(url, CURLUPART_HOST).value_or("")),
          part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("")};
}

bool accepted_base(const Url& url) {
  if (has_credentials(url)) return false;
  const Origin o = origin_of(url);
  if (o.host == kSiteHost || o.host == kLegacySiteHost) return o.scheme == "https";
  return (o.host == "localhost" || o.host == "127.0.0.1") && (o.scheme == "http" || o.scheme == "https");
}

std::string default_base() { return fmt::format("https://{}", kSiteHost); }

}  // namespace

std::string site_base() {
  const auto setting = env_var("SITE_URL");
  if (!setting) return default_base();
  const std::string candidate(trim_trailing_slashes(trim_ws(*setting)));
  const Url url = parse_url(candidate);
  return url && accepted_base(url) ? candidate : default_base();
}

bool has_unsafe_url_char(std::string_view text) {
  for (char c : text) {
    // '%' and '&' are outside the set, so a URL with percent escapes or a second query parameter
    // is refused.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         std::string_view("#-./:=?_").find(c) != std::string_view::npos;
    if (!allowed) return true;
  }
  return false;
}

std::expected<std::string, std::string> resolve_site_url(std::string_view path_or_url) {
  const auto bad = std::unexpected(std::string("bad-url"));
  const std::string arg(trim_ws(path_or_url));
  // "//host/x" starts like a path but names another host, and browsers read "/\" the same way. A
  // text of exactly 512 bytes still passes.
  if (arg.empty() || arg.size() > 512 || arg.starts_with("//") || arg.starts_with("/\\")) return bad;
  const Url base = parse_url(site_base());
  if (!base) return bad;
  const Url target = arg.starts_with("/") ? parse_url(arg, &base) : parse_url(arg);
  if (!target || has_credentials(target)) return bad;
  const Origin o = origin_of(target);
  // Both product sites stay allowed when SITE_URL points the base at a local server.
  const Url current = parse_url(default_base());
  const Url legacy = parse_url(fmt::format("https://{}", kLegacySiteHost));
  if (o != origin_of(base) && o != origin_of(current) && o != origin_of(legacy))
    return std::unexpected(std::string("url-not-allowed"));
  // The character check runs on the serialised form because that is the text returned; the
  // argument may be spelled differently.
  const auto serialised = part(target, CURLUPART_URL);
  if (!serialised || has_unsafe_url_char(*serialised)) return bad;
  return *serialised;
}

}  // namespace cv::app
